#!/usr/bin/env bash
# Builds all three presets and runs every test. Ends with each preset's time, the ten
# slowest tests and "all presets: N passed, N failed, N skipped, N retries" (skipped: tests
# that found missing here what they need, and said so; retries: the lines "retry: ..." the
# tests printed). On the machine it changes only what scripts/install-deps.sh installs; the
# rest is under build/: rm -rf build. Run with sudo in a user's checkout, it installs as
# root and builds and tests as that user.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
scripts/install-deps.sh || exit 1
# Run as root in another user's checkout (sudo): the rest runs as that user, so that build/
# and all in it stay theirs to remove. (Run again so, install-deps.sh finds all in place.)
owner=$(stat -c %u .)
if [ "$(id -u)" -eq 0 ] && [ "$owner" -ne 0 ]; then
  home=$(getent passwd "$owner" | cut -d: -f6)
  exec setpriv --reuid="$owner" --regid="$(stat -c %g .)" --clear-groups -- \
    env HOME="${home:-/}" "$PWD/scripts/test.sh"
fi
# Its own scratch under build/ too (each preset's tests have theirs in build/PRESET, from
# cmake/test-scratch.cmake): nothing in /tmp, no __pycache__ among the sources.
export TMPDIR=$PWD/build/tmp PYTHONPYCACHEPREFIX=$PWD/build/pycache
mkdir -p "$TMPDIR" || exit 1

# Stopping: each step (a build, a ctest run) runs in a PID namespace of its own, which the
# kernel empties when its first process ends: unshare kills that one when unshare dies
# (--kill-child), and unshare dies with this script (--pdeathsig), however the script ends.
# The namespace's /proc is its own (bubblewrap looks itself up there), and its first
# process, bash, reaps the orphans that ctest would leave as zombies. An ordinary user needs
# a user namespace for it, mapping only their own ids. Where none can be made (a container
# that forbids it), the steps run without.
namespace=(setpriv --pdeathsig KILL -- unshare --pid --fork --kill-child --mount-proc)
[ "$(id -u)" -eq 0 ] || namespace+=(--user --map-current-user)
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "test.sh: no PID namespace can be made here: a run stopped midway may leave" \
    "processes running" >&2
  namespace=()
fi
trap 'echo "test.sh: interrupted" >&2; exit 130' INT TERM HUP
step() {
  # In the background, so that a signal's trap runs at once; ( exec ) leaves INT and QUIT
  # as they are, which bash would ignore in a plain background command.
  (exec "${namespace[@]}" bash -c '(exec "$@") & wait $!' step "$@") &
  wait $!
}

for preset in native win64 win32; do
  step cmake --preset "$preset" >/dev/null || exit 1
  step cmake --build --preset "$preset" || exit 1
done

results=build/test-results
rm -rf "$results" && mkdir -p "$results" || exit 1
seconds=()
for preset in native win64 win32; do
  echo "== ctest --preset $preset"
  started=$SECONDS
  # ctest keeps only the first kB of a passed test's output (300 kB of a failed one): the
  # count of retries reads all of it, from the JUnit file. 100 MB: far above any test's.
  step ctest --preset "$preset" -j2 --output-junit "$PWD/$results/$preset.xml" \
    --test-output-size-passed 100000000 --test-output-size-failed 100000000
  seconds+=($((SECONDS - started)))
done

# The summary from ctest's own records of each preset's run.
python3 - "$results" "${seconds[@]}" <<'EOF'
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = retries = 0
times = []
for preset, seconds in zip(("native", "win64", "win32"), sys.argv[2:]):
    print("%-6s %4s s" % (preset, seconds))
    try:
        cases = ET.parse("%s/%s.xml" % (sys.argv[1], preset)).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        print("%-6s no test results" % preset)
        failed += 1
        continue
    for case in cases:
        # Skipped: a test that said so (its SKIP_RETURN_CODE); one that could not run (its
        # fixture failed, its program is missing) failed.
        skip = case.find("skipped")
        if case.get("status") == "run":
            passed += 1
        elif skip is not None and skip.get("message", "").startswith("SKIP_"):
            skipped += 1
        else:
            failed += 1
        output = case.findtext("system-out") or ""
        retries += sum(line.startswith("retry: ") for line in output.splitlines())
        times.append((float(case.get("time", 0)), preset, case.get("name")))
print("slowest tests:")
for seconds, preset, name in sorted(times, reverse=True)[:10]:
    print("  %6.1f s  %s %s" % (seconds, preset, name))
print("all presets: %d passed, %d failed, %d skipped, %d retries"
      % (passed, failed, skipped, retries))
sys.exit(1 if failed else 0)
EOF
