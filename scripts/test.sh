#!/usr/bin/env bash
# Builds all three presets and runs every test: native unit tests under the sanitizers,
# brief fuzz runs, the file checks and packages of both Windows builds, and the end-to-end
# tests under Wine of both builds (the 32-bit ones under the i386 emulator). Ends with one
# summary line over all of them.
#
# On the machine it changes only what scripts/install-deps.sh says it installs; everything
# it makes is under build/ (the Wine template build/wine-template among it): rm -rf build.
# Every Wine run goes through tests/wine/wine.py, in namespaces that end with it.
#
# LAUNCHERS_SKIP_32BIT_RUNS=1 builds and checks everything but leaves out the runs of the
# 32-bit programs, for machines where they cannot run; the summary counts them as skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
# Its own scratch under build/ too (each preset's tests have theirs in build/PRESET, from
# cmake/test-scratch.cmake): nothing in /tmp, no __pycache__ among the sources.
export TMPDIR=$PWD/build/tmp PYTHONPYCACHEPREFIX=$PWD/build/pycache
mkdir -p "$TMPDIR" || exit 1

# Ctrl-C or a closed terminal stops the whole run, not just the tests running then (ctest
# would go on with the next ones): every process below this script is sent TERM. A Wine
# run's namespace ends with its first process, which takes TERM as the end of the run.
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}
stop() {
  trap '' INT TERM HUP
  echo "test.sh: interrupted: stopping the tests" >&2
  kill -TERM $(descendants $$) 2>/dev/null
  rm -f "${log:-}"
  exit 130
}
trap stop INT TERM HUP

skip_32bit=${LAUNCHERS_SKIP_32BIT_RUNS:-}
scripts/install-deps.sh || exit 1
if [ -z "$skip_32bit" ]; then
  # Asked before building: the message says why not, and what to do.
  python3 tests/wine/wine.py check-32bit || {
    echo "(set LAUNCHERS_SKIP_32BIT_RUNS=1 to build and test without running them)" >&2
    exit 1
  }
fi

for preset in native win64 win32; do
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" || exit 1
done

passed=0
failed=0
skipped=0
for preset in native win64 win32; do
  echo "== ctest --preset $preset"
  exclude=()
  if [ "$preset" = win32 ] && [ -n "$skip_32bit" ]; then
    exclude=(-E '^wine\.')
    left_out=$(ctest --preset "$preset" -N -R '^wine\.' | sed -nE 's/^Total Tests: ([0-9]+)/\1/p')
    skipped=$((skipped + left_out))
    echo "LAUNCHERS_SKIP_32BIT_RUNS is set: $left_out Wine tests of the 32-bit programs not run"
  fi
  log=$(mktemp)
  # In the background, so that a signal is acted on at once (see stop).
  { ctest --preset "$preset" -j2 "${exclude[@]}" 2>&1 | tee "$log"; } &
  wait $!
  # "100% tests passed, 0 tests failed out of 123"
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "no test summary from preset $preset"
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done

if [ "$skipped" -gt 0 ]; then
  echo "all presets: $passed passed, $failed failed, $skipped skipped" \
    "(the 32-bit programs were not run: LAUNCHERS_SKIP_32BIT_RUNS is set)"
else
  echo "all presets: $passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
