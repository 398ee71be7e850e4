#!/usr/bin/env bash
# Measures the launchers under Wine, each build with test programs of its own width: launch
# time against a direct launch, one bare process creation and a launcher that only
# launches, their CPU time while the child runs, runsys's PATH search, and the programs'
# size and imports. Prints a table (Markdown) at the end, and keeps every measurement in
# build/bench/results.json; takes about 4 minutes, most of it the 32-bit launches (about
# 0.2 s each under the i386 emulator).
#
#   scripts/bench.sh [--rounds N] [--rounds32 N] [--path-rounds N] [--path-rounds32 N]
#                    [--cpu-runs N]
#
# LAUNCHERS_SKIP_32BIT_RUNS=1 measures the 64-bit build only, where 32-bit programs cannot
# run (the sizes are still those of both builds). The prefix is build/bench/prefix, made
# afresh from the tests' template (build/wine-template); one wineserver serves the whole run.
#
# On the machine it changes only what scripts/install-deps.sh says it changes; everything it
# makes is under build/ (the Wine template build/wine-template among it): rm -rf build.
set -uo pipefail
cd "$(dirname "$0")/.."

skip_32bit=()
scripts/install-deps.sh
case $? in
0) ;;
3) # the message says what is missing
  [ -n "${LAUNCHERS_SKIP_32BIT_RUNS:-}" ] || exit 1
  skip_32bit=(--skip-32bit) ;;
*) exit 1 ;;
esac
set -e
for preset in win64 win32; do
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# Root may write to read-only files, and Wine would write through a link into the template:
# it runs without that power (as tests/wine/prefix.py's wine_command does).
as_wine=()
[ "$(id -u)" -ne 0 ] || as_wine=(setpriv --bounding-set=-dac_override)
state=$PWD/build/bench
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
export HOME=${HOME:-$state}
unset DISPLAY WAYLAND_DISPLAY WINELOADER WINESERVER

export WINEPREFIX=$state/prefix
"$wineserver" -k 2>/dev/null || true # one left over from an interrupted run of ours
python3 tests/wine/prefix.py build/wine-template "$WINEPREFIX"
# Wine runs on one CPU, its server and every Windows process alike. Spread over two, a
# process start sometimes waits some 25 ms for a wake-up on the other CPU, and the launch
# times split into two modes whose medians say little; on one CPU they do not.
wine_cpu=$(($(nproc) - 1))
taskset -c "$wine_cpu" "${as_wine[@]}" "$wineserver" -p
# At the end, the template is checked, and made again if the run changed it.
trap '"$wineserver" -k 2>/dev/null || true
python3 tests/wine/prefix.py --check build/wine-template || true' EXIT
# Wine's services start with the first process and keep what it inherits.
taskset -c "$wine_cpu" "${as_wine[@]}" "$wine" build/win64/tests/wine/child.exe \
  </dev/null >/dev/null 2>&1

python3 tests/bench/bench.py --prefix "$WINEPREFIX" --build64 build/win64 --build32 build/win32 \
  --wine-cpu "$wine_cpu" --raw "$state/results.json" "${skip_32bit[@]}" "$@"
