#!/usr/bin/env bash
# Makes a Wine prefix at DIR for running the launchers, once per Wine version: a prefix
# already made there by this script for the same Wine is left as it is. The tests, the
# benchmark and the demo all start from one made here.
#
#   tests/wine/prefix-template.sh DIR
#
# A crash in a Windows program must end the process instead of starting Wine's debugger
# and waiting: the debugger is turned off in both registry views, since 32-bit programs
# read their own.
#
# Prefixes share the files of system32, syswow64 and winsxs with the template as hard links
# (prefix.py). So that nothing can write through such a link, those files are made
# read-only (Wine refuses to write them: for root, it runs without the power to override
# file permissions), and their contents are listed in .shared-files, against which
# prefix.py checks them. .made-by is written last: a template without it is not whole.
set -euo pipefail
dir=$(realpath -m "$1") # Wine wants an absolute path
wine=/usr/lib/wine/wine64
export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY WINELOADER WINESERVER

made_by="$("$wine" --version), debugger off in both registry views"
[ "$(cat "$dir/.made-by" 2>/dev/null)" = "$made_by" ] && exit 0
# Build trees share one template: one of them makes it while the others wait.
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
[ "$(cat "$dir/.made-by" 2>/dev/null)" = "$made_by" ] && exit 0

echo "Making a Wine prefix in $dir (once; takes half a minute)"
rm -rf "$dir" && mkdir -p "$dir"
"$wine" wineboot -i </dev/null >/dev/null 2>&1
aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
for view in /reg:64 /reg:32; do
  "$wine" reg add "$aedebug" /v Debugger /d no-debugger-here.exe /f "$view" </dev/null >/dev/null 2>&1
  "$wine" reg add "$aedebug" /v Auto /d 1 /f "$view" </dev/null >/dev/null 2>&1
done
/usr/lib/wine/wineserver -w # the registry is saved when the server ends
cd "$dir"
shared=()
for folder in drive_c/windows/system32 drive_c/windows/syswow64 drive_c/windows/winsxs; do
  [ -d "$folder" ] && shared+=("$folder")
done
find "${shared[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum >.shared-files
find "${shared[@]}" -type f -exec chmod a-w {} +
echo "$made_by" >.made-by
