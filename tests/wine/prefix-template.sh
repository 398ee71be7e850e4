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
echo "$made_by" >"$dir/.made-by"
