#!/usr/bin/env bash
# Measures the launchers under Wine and prints a table; docs/benchmark.md says what each
# figure is, how it is made, the options (defaults in tests/bench/bench.py) and the time a
# run takes.
#
#   scripts/bench.sh [--rounds N] [--rounds32 N] [--path-rounds N] [--path-rounds32 N]
#                    [--cpu-runs N]
#
# On the machine it changes only build/ (and what scripts/install-deps.sh says it installs).
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPYCACHEPREFIX=$PWD/build/pycache # Python's byte code not among the sources

scripts/install-deps.sh
for preset in win64 win32; do
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done

skip_32bit=()
need_32bit=(--need-32bit)
if [ -n "${LAUNCHERS_SKIP_32BIT_RUNS:-}" ]; then
  skip_32bit=(--skip-32bit)
  need_32bit=()
fi
# Wine runs on one CPU, its server and every Windows process alike. Spread over two, a
# process start sometimes waits some 25 ms for a wake-up on the other CPU, and the launch
# times split into two modes whose medians say little; on one CPU they do not.
wine_cpu=$(($(nproc) - 1))
mkdir -p build/bench
python3 tests/wine/wine.py run --state build/bench/wine --write build/bench --cpu "$wine_cpu" \
  "${need_32bit[@]}" -- \
  python3 "$PWD/tests/bench/bench.py" --build64 "$PWD/build/win64" --build32 "$PWD/build/win32" \
  --wine-cpu "$wine_cpu" --raw "$PWD/build/bench/results.json" "${skip_32bit[@]}" "$@"
