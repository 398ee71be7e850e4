#!/usr/bin/env python3
"""test_sh_test.py: scripts/test.sh in a scratch checkout whose cmake, ctest, install-deps.sh
and wine.py are stand-ins: its summary comes from ctest's JUnit records (a test that could
not run is a failure, one that said it skips is skipped), and a Ctrl-C, TERM, HUP or SIGKILL
leaves no process of its steps behind. Prints one line per case and exits with 1 if any
failed."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from checks import check

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "test.sh"
# Every process the stand-in ctest leaves running carries this in its command line.
TOKEN = "lingering-" + uuid.uuid4().hex
NOBODY = 65534

# ctest: -N lists two Wine tests as JSON; a run writes the JUnit file of its preset from
# $RESULTS/PRESET.xml, or, with $HANG set, leaves a process behind and waits.
FAKE_CTEST = r'''#!/bin/bash
preset= junit= rest=()
while [ $# -gt 0 ]; do
  case $1 in
  --preset) preset=$2; shift ;;
  --output-junit) junit=$2; shift ;;
  -N) echo '{"tests": [{"name": "wine.a"}, {"name": "wine.b"}]}'; exit 0 ;;
  *) rest+=("$1") ;;
  esac
  shift
done
echo "$preset ${rest[*]}" >>"$RESULTS/ctest-calls"
id -u >"$RESULTS/ctest-uid"
if [ -n "${HANG:-}" ]; then
  (exec -a TOKEN sleep 1000) &
  wait
fi
cp "$RESULTS/$preset.xml" "$junit"
'''.replace("TOKEN", TOKEN)


def junit(*cases):
    """A JUnit file as ctest writes it; each case (name, seconds, status, skip message)."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<testsuite>"]
    for name, seconds, status, message in cases:
        lines.append('<testcase name="%s" time="%s" status="%s">' % (name, seconds, status))
        if status == "fail":
            lines.append('<failure message=""/>')
        elif message:
            lines.append('<skipped message="%s"/>' % message)
        lines.append("</testcase>")
    return "\n".join(lines + ["</testsuite>"])


def checkout(scratch):
    """A scratch checkout of test.sh with its stand-ins, and the environment to run it in."""
    (scratch / "scripts").mkdir(parents=True)
    (scratch / "tests" / "wine").mkdir(parents=True)
    (scratch / "bin").mkdir()
    (scratch / "results").mkdir()
    shutil.copy(SCRIPT, scratch / "scripts" / "test.sh")
    stubs = {"scripts/install-deps.sh": "#!/bin/sh\nexit 0\n",
             "tests/wine/wine.py": "import sys\nsys.exit(0)\n",
             "bin/cmake": "#!/bin/sh\nexit 0\n", "bin/ctest": FAKE_CTEST}
    for name, text in stubs.items():
        (scratch / name).write_text(text)
        (scratch / name).chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (scratch / "bin", os.environ["PATH"]),
               RESULTS=str(scratch / "results"))
    for name in ("LAUNCHERS_SKIP_WINE_RUNS", "LAUNCHERS_SKIP_32BIT_RUNS", "LAUNCHERS_INSTALLED",
                 "HANG"):
        env.pop(name, None)
    return env


def reachable_by_all(folder):
    """Whether every folder on the way to FOLDER lets others through (not so under /root)."""
    path = Path(os.path.realpath(folder))
    return all(os.stat(part).st_mode & 0o001 for part in [path, *path.parents])


def lingering():
    found = subprocess.run(["pgrep", "-f", TOKEN], capture_output=True, text=True)
    return found.stdout.split()


def summary_cases(scratch):
    env = checkout(scratch / "summary")
    results = scratch / "summary" / "results"
    (results / "native.xml").write_text(junit(
        ("runvia.a", "0.5", "run", None), ("runvia.b", "3.25", "run", None),
        ("scripts.root", "0.1", "notrun", "SKIP_RETURN_CODE=77")))
    (results / "win64.xml").write_text(junit(
        ("wine.x", "40", "run", None), ("wine.y", "12", "fail", None)))
    (results / "win32.xml").write_text(junit(
        ("wine.setup", "9", "fail", None), ("wine.z", "0", "notrun", "Fixture dependency failed")))
    run = subprocess.run([scratch / "summary" / "scripts" / "test.sh"], env=env,
                         capture_output=True, text=True, timeout=60)
    lines = run.stdout.splitlines()
    slowest = lines[lines.index("slowest tests:") + 1:][:5] if "slowest tests:" in lines else []
    passed = check("summary from the JUnit records: a test that could not run failed", [
        run.returncode != 1 and "exit status %d" % run.returncode,
        not run.stdout.rstrip().endswith("all presets: 3 passed, 3 failed, 1 skipped "
                                          "(LAUNCHERS_SKIP_WINE_RUNS or LAUNCHERS_SKIP_32BIT_RUNS"
                                          " set, or a test found here what it needs missing: "
                                          "its output says what)") and run.stdout])
    passed &= check("each preset's time and the five slowest tests", [
        not all(any(line.startswith(preset) and line.endswith(" s") for line in lines)
                for preset in ("native", "win64", "win32")) and run.stdout,
        [line.split()[-1] for line in slowest] != ["wine.x", "wine.y", "wine.setup",
                                                   "runvia.b", "runvia.a"] and slowest])

    for preset in ("native", "win64", "win32"):
        (results / (preset + ".xml")).write_text(junit(("t." + preset, "1", "run", None)))
    (results / "ctest-calls").unlink()
    run = subprocess.run([scratch / "summary" / "scripts" / "test.sh"], capture_output=True,
                         env=dict(env, LAUNCHERS_SKIP_WINE_RUNS="1"), text=True, timeout=60)
    calls = (results / "ctest-calls").read_text().splitlines()
    passed &= check("LAUNCHERS_SKIP_WINE_RUNS: the Wine tests left out and counted skipped", [
        run.returncode != 0 and "exit status %d" % run.returncode,
        "all presets: 3 passed, 0 failed, 4 skipped" not in run.stdout and run.stdout,
        calls != ["native -j2", "win64 -j2 -E ^wine\\.", "win32 -j2 -E ^wine\\."] and calls])
    if os.geteuid() == 0 and not reachable_by_all(scratch):
        print("skip run by root in another user's checkout: %s is closed to other users"
              % scratch)
    elif os.geteuid() == 0:
        # As root in a checkout of another user (sudo): the builds and tests run as that
        # user, so that build/ stays theirs.
        folder = scratch / "sudo"
        env = checkout(folder)
        for parent, folders, files in os.walk(folder):
            for name in [parent] + [os.path.join(parent, entry) for entry in folders + files]:
                os.lchown(name, NOBODY, NOBODY)
        for preset in ("native", "win64", "win32"):
            (folder / "results" / (preset + ".xml")).write_text(junit(("t", "1", "run", None)))
        run = subprocess.run([folder / "scripts" / "test.sh"], env=env, capture_output=True,
                             text=True, timeout=60)
        owners = {os.lstat(os.path.join(parent, name)).st_uid
                  for parent, folders, files in os.walk(folder / "build")
                  for name in folders + files + ["."]}
        uid = folder / "results" / "ctest-uid"
        uid = uid.read_text().strip() if uid.exists() else "none: ctest did not run"
        passed &= check("run by root in another user's checkout: tests run as that user", [
            run.returncode != 0 and "exit status %d: %s" % (run.returncode, run.stderr),
            uid != str(NOBODY) and "ctest ran as uid %s" % uid,
            owners != {NOBODY} and "build/ holds files of %s" % sorted(owners)])
    return passed


def stop_cases(scratch):
    passed = True
    for name, how in [("Ctrl-C", signal.SIGINT), ("TERM", signal.SIGTERM),
                      ("HUP", signal.SIGHUP), ("SIGKILL", signal.SIGKILL)]:
        folder = scratch / name
        env = dict(checkout(folder), HANG="1")
        script = subprocess.Popen([folder / "scripts" / "test.sh"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        deadline = time.monotonic() + 30
        while not lingering() and time.monotonic() < deadline:
            time.sleep(0.05)
        started = bool(lingering())
        # A Ctrl-C reaches the terminal's whole foreground group; the others this script.
        if how == signal.SIGINT:
            os.killpg(script.pid, how)
        else:
            script.send_signal(how)
        limit = 5 if how == signal.SIGKILL else 2
        stopped = time.monotonic()
        while lingering() and time.monotonic() - stopped < limit:
            time.sleep(0.05)
        left = lingering()
        try:
            status = script.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            script.kill()
            status = "still running after %d s" % limit
        for pid in lingering():
            os.kill(int(pid), signal.SIGKILL)
        passed &= check("%s while ctest runs: nothing left within %d s" % (name, limit), [
            not started and "the stand-in ctest never started",
            left and "left running: %s" % left,
            how != signal.SIGKILL and status != 130 and "exit status %s" % status])
    return passed


def main():
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)  # where another user's checkout lies, in one case
        passed = summary_cases(Path(scratch))
        passed &= stop_cases(Path(scratch))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
