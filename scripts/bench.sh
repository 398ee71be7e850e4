#!/usr/bin/env bash
# Measures the launchers under Wine and prints a table: scripts/bench.sh [OPTION...].
# docs/benchmark.md says what each figure is, how it is made, the options (defaults in
# tests/bench/bench.py) and the time a run takes. It changes only build/ (and what
# install-deps.sh installs); the measurements stay in build/bench/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPYCACHEPREFIX=$PWD/build/pycache # Python's byte code not among the sources
scripts/install-deps.sh
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done
i386=(--i386 "$PWD/build/win32/tests/wine/i386/run-i386")
[[ " $* " != *" --skip-32bit "* ]] || i386=()
# The whole run on one CPU, Wine's server and every Windows process alike. Spread over two,
# a process start sometimes waits some 25 ms for a wake-up on the other CPU, and the launch
# times split into two modes whose medians say little; on one CPU they do not.
cpu=$(($(nproc) - 1))
exec taskset -c "$cpu" python3 tests/wine/wine.py "${i386[@]}" build/bench -- \
  python3 "$PWD/tests/bench/bench.py" --build64 "$PWD/build/win64" --build32 "$PWD/build/win32" \
  --wine-cpu "$cpu" --raw "$PWD/build/bench/results.json" "$@"
