#!/usr/bin/env bash
# Builds all three presets and runs every test: native unit tests under the sanitizers,
# brief fuzz runs, the file checks and packages of both Windows builds, and the end-to-end
# tests under Wine of both builds (the 32-bit ones under the i386 emulator). Ends with one
# summary line over all of them.
#
# On the machine it changes only what scripts/install-deps.sh says it installs; everything
# it makes is under build/ (the Wine templates build/wine-template among it): rm -rf build.
# Every Wine run goes through tests/wine/wine.py, in a sandbox that can write only there.
#
# LAUNCHERS_SKIP_32BIT_RUNS=1 builds and checks everything but leaves out the runs of the
# 32-bit programs, for machines where they cannot run; LAUNCHERS_SKIP_WINE_RUNS=1 leaves out
# every Wine run, for machines where no sandbox can be made. The summary counts them, and
# any test that ctest itself reports as skipped, as skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
# Its own scratch under build/ too (each preset's tests have theirs in build/PRESET, from
# cmake/test-scratch.cmake): nothing in /tmp, no __pycache__ among the sources.
export TMPDIR=$PWD/build/tmp PYTHONPYCACHEPREFIX=$PWD/build/pycache
mkdir -p "$TMPDIR" || exit 1

# Ctrl-C, TERM or a closed terminal stops the whole run, not just the tests running then
# (ctest would go on with the next ones): every process below this script is sent TERM. A
# Wine run's sandbox ends with the bwrap that wine.py became. Each long step runs in the
# background, so that the signal is acted on at once, in a process group of its own with a
# guard that sends the whole group TERM when this script ends without that chance
# (SIGKILL): ctest, the builds and every test they started, which ctest itself leaves
# running when it is ended.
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
tied() {
  local step guard status
  setsid "$@" & # a background job leads no group, so setsid makes one without forking
  step=$!
  # The guard acts on the signal its parent's end sends it, or, should this script end
  # before the guard could ask for that signal, on finding this script gone.
  setpriv --pdeathsig TERM -- sh -c 'trap "kill -TERM -$1 2>/dev/null; exit" TERM
    while kill -0 "$2" 2>/dev/null; do sleep 0.5; done; kill -TERM -"$1" 2>/dev/null' \
    sh "$step" $$ &
  guard=$!
  wait "$step"
  status=$?
  kill -KILL "$guard" 2>/dev/null # the step has ended: its group is not the guard's to end
  wait "$guard" 2>/dev/null       # reaped here, so that bash does not report it "Killed"
  return "$status"
}

skip_32bit=${LAUNCHERS_SKIP_32BIT_RUNS:-}
skip_wine=${LAUNCHERS_SKIP_WINE_RUNS:-}
scripts/install-deps.sh || exit 1
if [ -z "$skip_wine" ] && [ -z "$skip_32bit" ]; then
  # Asked before building: the message says why not, and what to do.
  tied python3 tests/wine/wine.py check-32bit
  case $? in
  0) ;;
  77)
    echo "(set LAUNCHERS_SKIP_WINE_RUNS=1 to build and test everything but the Wine runs," \
      "reported as skipped)" >&2
    exit 1
    ;;
  *)
    echo "(set LAUNCHERS_SKIP_32BIT_RUNS=1 to build and test without running them)" >&2
    exit 1
    ;;
  esac
fi

for preset in native win64 win32; do
  tied cmake --preset "$preset" >/dev/null || exit 1
  tied cmake --build --preset "$preset" || exit 1
done

passed=0
failed=0
skipped=0
for preset in native win64 win32; do
  echo "== ctest --preset $preset"
  exclude=()
  why=
  if [ -n "$skip_wine" ] && [ "$preset" != native ]; then
    why="LAUNCHERS_SKIP_WINE_RUNS is set: the Wine tests of the $preset build not run"
  elif [ -n "$skip_32bit" ] && [ "$preset" = win32 ]; then
    why="LAUNCHERS_SKIP_32BIT_RUNS is set: the Wine tests of the 32-bit programs not run"
  fi
  if [ -n "$why" ]; then
    exclude=(-E '^wine\.')
    left_out=$(ctest --preset "$preset" -N -R '^wine\.' | sed -nE 's/^Total Tests: ([0-9]+)/\1/p')
    skipped=$((skipped + left_out))
    echo "$why ($left_out)"
  fi
  log=$(mktemp)
  # ctest's output shown and kept; ctest, tee and the tests are one step (see tied).
  tied sh -c 'log=$1 && shift && ctest "$@" 2>&1 | tee "$log"' sh "$log" \
    --preset "$preset" -j2 "${exclude[@]}"
  # "100% tests passed, 0 tests failed out of 123", and below "The following tests did
  # not run:" a line per test that ended with its SKIP_RETURN_CODE: "  12 - name (Skipped)"
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  not_run=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log")
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "no test summary from preset $preset"
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad - not_run))
  failed=$((failed + bad))
  skipped=$((skipped + not_run))
done

if [ "$skipped" -gt 0 ]; then
  echo "all presets: $passed passed, $failed failed, $skipped skipped" \
    "(LAUNCHERS_SKIP_WINE_RUNS or LAUNCHERS_SKIP_32BIT_RUNS set, or a test found here what it" \
    "needs missing: its output says what)"
else
  echo "all presets: $passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
