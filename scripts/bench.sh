#!/usr/bin/env bash
# Measures the launchers under Wine: launch time against a direct launch and against one
# bare process creation, their CPU time while the child runs, runsys's PATH search, and the
# programs' size and imports. Prints a table (Markdown) at the end, and keeps every
# measurement in build/win64/bench/results.json; takes a few minutes.
#
#   scripts/bench.sh [--rounds N] [--path-rounds N] [--cpu-runs N]
#
# The timed launches run inside the 64-bit test parent (Wine here runs 64-bit programs
# only); the sizes are those of both builds. The prefix is build/win64/bench/prefix, made
# afresh from a template of its own; one wineserver serves the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
for preset in win64 win32; do
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
state=$PWD/build/win64/bench
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
export HOME=${HOME:-$state}
unset DISPLAY WAYLAND_DISPLAY WINELOADER WINESERVER

# The template: made once per Wine version; a crash ends the process instead of waiting in
# the debugger.
version=$("$wine" --version)
if [ "$(cat "$state/template/.made-by" 2>/dev/null)" != "$version" ]; then
  echo "Making a Wine prefix template in $state/template (once)"
  rm -rf "$state/template" && mkdir -p "$state/template"
  export WINEPREFIX=$state/template
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
  aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  "$wine" reg add "$aedebug" /v Debugger /d no-debugger-here.exe /f </dev/null >/dev/null 2>&1
  "$wine" reg add "$aedebug" /v Auto /d 1 /f </dev/null >/dev/null 2>&1
  "$wineserver" -w
  echo "$version" >"$state/template/.made-by"
fi

export WINEPREFIX=$state/prefix
"$wineserver" -k 2>/dev/null || true # one left over from an interrupted run of ours
rm -rf "$WINEPREFIX"
cp -a "$state/template" "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
# Wine's services start with the first process and keep what it inherits.
"$wine" build/win64/tests/wine/child.exe </dev/null >/dev/null 2>&1

python3 tests/bench/bench.py --prefix "$WINEPREFIX" --build64 build/win64 --build32 build/win32 \
  --raw "$state/results.json" "$@"
