#!/usr/bin/env bash
# Shows the launchers at work under Wine, in a prefix of their own where Wine's cmd.exe
# serves as C:\COMMAND.COM (runvia) and as command.com on PATH (runsys).
#
#   scripts/demo.sh                  banner, a real command and its exit status, per launcher
#   scripts/demo.sh COMMAND ARGS...  runs "runvia COMMAND ARGS..." (and runsys) instead
#   scripts/demo.sh --64 [...]       the same with the 64-bit build
#
# The 32-bit build, the release, is shown by default; here it runs under the i386 emulator
# (scripts/install-deps.sh sets it up), so each of its process starts takes about 0.4 s.
# Exit statuses seen from Linux are 8 bits wide; the end-to-end tests check all 32.
#
# On the machine it changes only what scripts/install-deps.sh says it changes; everything it
# makes is under build/ (the Wine template build/wine-template among it): rm -rf build.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=win32
if [ "${1:-}" = --64 ]; then
  preset=win64
  shift
fi
status=0
scripts/install-deps.sh || status=$?
# 3: all is in place but the 32-bit runs, which the 64-bit build does not need.
[ "$status" -eq 3 ] && [ "$preset" = win64 ] && status=0
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 3 ] && echo "(scripts/demo.sh --64 shows the 64-bit build instead)" >&2
  exit "$status"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" >/dev/null

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# Root may write to read-only files, and Wine would write through a link into the template:
# it runs without that power (as tests/wine/prefix.py's wine_command does).
as_wine=()
[ "$(id -u)" -ne 0 ] || as_wine=(setpriv --bounding-set=-dac_override)
state=$PWD/build/$preset/wine/demo
export WINEPREFIX=$state/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export HOME=${HOME:-$state}
unset DISPLAY WAYLAND_DISPLAY

"$wineserver" -k 2>/dev/null || true # one left over from an interrupted demo
# A fresh prefix each time, sharing Wine's own files with the tests' template.
python3 tests/wine/prefix.py build/wine-template "$WINEPREFIX"

# One server for the whole demo, stopped at the end. Wine's background services start with
# the first process and keep what it inherits, so that one gets nothing worth keeping.
"${as_wine[@]}" "$wineserver" -p
# At the end, the template is checked: a command that wrote into Wine's own files through a
# link would have changed it for every later run (it is made again then, with a message).
finish() {
  local status=$?
  "$wineserver" -k
  python3 tests/wine/prefix.py --check build/wine-template || true
  exit "$status"
}
trap finish EXIT
"${as_wine[@]}" "$wine" cmd /c exit </dev/null >/dev/null 2>&1

drive_c=$WINEPREFIX/drive_c
cmd_exe=$drive_c/windows/system32/cmd.exe
cp "$cmd_exe" "$drive_c/COMMAND.COM"
# runsys: COMSPEC stays the prefix's cmd.exe; the command.com it starts is found on PATH.
cp "$cmd_exe" "$drive_c/windows/command.com"

# Shows and runs one command, then its exit status.
run() {
  printf '\n$ %s\n' "$*"
  local status=0
  "${as_wine[@]}" "$wine" "$@" || status=$?
  printf '[exit status %d]\n' "$status"
}

demo() {
  local exe=$1 name=$2
  shift 2
  if [ $# -gt 0 ]; then
    run "$exe" "$@"
    return
  fi
  printf '\n== %s: no arguments, the banner on standard error (Shift-JIS bytes)\n' "$name"
  local status=0
  "${as_wine[@]}" "$wine" "$exe" </dev/null 2>&1 | iconv -f CP932 -t UTF-8 || status=$?
  printf '[exit status %d]\n' "$status"
  run "$exe" echo hello from "$name"
  run "$exe" dir /w 'C:\'
  run "$exe" exit 7
}

echo "The $preset build: build/$preset/runvia/runvia.exe and build/$preset/runsys/runsys.exe"
demo "build/$preset/runvia/runvia.exe" runvia "$@"
demo "build/$preset/runsys/runsys.exe" runsys "$@"
