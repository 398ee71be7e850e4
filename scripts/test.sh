#!/usr/bin/env bash
# Builds all three presets and runs every test: native unit tests under the sanitizers,
# brief fuzz runs, the file checks and packages of both Windows builds, and the end-to-end
# tests under Wine of both builds (the 32-bit ones under the i386 emulator). Ends with each
# preset's time, the five slowest tests and one summary line over all of them.
#
# On the machine it changes only what scripts/install-deps.sh says it installs; everything
# it makes is under build/ (the Wine templates build/wine-template among it): rm -rf build.
# Every Wine run goes through tests/wine/wine.py, in a sandbox that can write only there.
#
# Run with sudo in a user's checkout, it installs as root and builds and tests as that user.
#
# LAUNCHERS_SKIP_32BIT_RUNS=1 builds and checks everything but leaves out the runs of the
# 32-bit programs, for machines where they cannot run; LAUNCHERS_SKIP_WINE_RUNS=1 leaves out
# every Wine run, for machines where no sandbox can be made. The summary counts them, and
# any test that ctest itself reports as skipped, as skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ -z "${LAUNCHERS_INSTALLED:-}" ]; then
  scripts/install-deps.sh || exit 1
  # Run as root in another user's checkout (sudo): the rest runs as that user, so that
  # build/ and all in it stay theirs to remove.
  owner=$(stat -c %u .) group=$(stat -c %g .)
  if [ "$(id -u)" -eq 0 ] && [ "$owner" -ne 0 ]; then
    home=$(getent passwd "$owner" | cut -d: -f6)
    LAUNCHERS_INSTALLED=1 HOME=${home:-/} exec setpriv --reuid="$owner" --regid="$group" \
      --clear-groups -- "$PWD/scripts/test.sh"
  fi
fi
# Its own scratch under build/ too (each preset's tests have theirs in build/PRESET, from
# cmake/test-scratch.cmake): nothing in /tmp, no __pycache__ among the sources.
export TMPDIR=$PWD/build/tmp PYTHONPYCACHEPREFIX=$PWD/build/pycache
mkdir -p "$TMPDIR" || exit 1

# Stopping. Each step (a build, a ctest run) runs in a process group of its own, and a
# guard ends that group when this script ends, however it ends: the guard reads a pipe that
# only this script holds open, so even a SIGKILL here closes it. Ctrl-C, TERM and HUP just
# end the script. (ctest, ended alone, would leave its tests running.)
exec 9> >(
  trap '' INT TERM HUP
  group=
  while read -r sign pid; do
    if [ "$sign" = + ]; then group=$pid; else group=; fi
  done
  [ -z "$group" ] || kill -TERM -- -"$group" 2>/dev/null
)
trap 'echo "test.sh: interrupted" >&2; exit 130' INT TERM HUP
step() {
  setsid "$@" 9>&- & # a background job leads no group, so setsid makes one without forking
  local pid=$! status
  echo "+ $pid" >&9
  wait "$pid"
  status=$?
  echo "- $pid" >&9
  return "$status"
}

skip_32bit=${LAUNCHERS_SKIP_32BIT_RUNS:-}
skip_wine=${LAUNCHERS_SKIP_WINE_RUNS:-}
for preset in native win64 win32; do
  step cmake --preset "$preset" >/dev/null || exit 1
  step cmake --build --preset "$preset" || exit 1
done

results=build/test-results
rm -rf "$results" && mkdir -p "$results" || exit 1
for preset in native win64 win32; do
  echo "== ctest --preset $preset"
  exclude=()
  if [ -n "$skip_wine" ] && [ "$preset" != native ]; then
    echo "LAUNCHERS_SKIP_WINE_RUNS is set: the Wine tests of the $preset build not run"
    exclude=(-E '^wine\.')
  elif [ -n "$skip_32bit" ] && [ "$preset" = win32 ]; then
    echo "LAUNCHERS_SKIP_32BIT_RUNS is set: the Wine tests of the 32-bit programs not run"
    exclude=(-E '^wine\.')
  fi
  # The tests left out, for the summary's count of skipped ones.
  [ ${#exclude[@]} -eq 0 ] ||
    ctest --preset "$preset" -N -R '^wine\.' --show-only=json-v1 >"$results/$preset.left-out.json"
  started=$SECONDS
  step ctest --preset "$preset" -j2 "${exclude[@]}" --output-junit "$PWD/$results/$preset.xml"
  echo "$((SECONDS - started))" >"$results/$preset.seconds"
done

# The summary from ctest's own records of each preset's run (JUnit XML).
python3 - "$results" <<'EOF'
import json, sys
import xml.etree.ElementTree as ET
from pathlib import Path

results = Path(sys.argv[1])
passed = failed = skipped = 0
times = []
for preset in ("native", "win64", "win32"):
    try:
        cases = ET.parse(results / (preset + ".xml")).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        print("%s: no test results" % preset)
        failed += 1
        continue
    for case in cases:
        # Skipped: a test that said so (its SKIP_RETURN_CODE); one that could not run (its
        # fixture failed, its program is missing) is a failure.
        skip = case.find("skipped")
        if case.get("status") == "run":
            passed += 1
        elif skip is not None and skip.get("message", "").startswith("SKIP_"):
            skipped += 1
        else:
            failed += 1
        times.append((float(case.get("time", 0)), preset, case.get("name")))
    left_out = results / (preset + ".left-out.json")
    if left_out.exists():
        skipped += len(json.loads(left_out.read_text())["tests"])
    print("%-6s %4s s" % (preset, (results / (preset + ".seconds")).read_text().strip()))
print("slowest tests:")
for seconds, preset, name in sorted(times, reverse=True)[:5]:
    print("  %6.1f s  %s %s" % (seconds, preset, name))
line = "all presets: %d passed, %d failed" % (passed, failed)
if skipped:
    line += (", %d skipped (LAUNCHERS_SKIP_WINE_RUNS or LAUNCHERS_SKIP_32BIT_RUNS set, or a"
             " test found here what it needs missing: its output says what)" % skipped)
print(line)
sys.exit(1 if failed else 0)
EOF
