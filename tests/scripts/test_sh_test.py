#!/usr/bin/env python3
"""test_sh_test.py: scripts/test.sh in scratch checkouts whose install-deps.sh, and mostly
cmake and ctest, are stand-ins: its summary comes from ctest's JUnit records (a test that
could not run is a failure, one that said it skips is skipped, and every line "retry: ..."
of any test's output is counted, also at the end of a long one, with the real ctest); run
by root in another user's checkout it builds and tests as that user; and a Ctrl-C, TERM,
HUP or SIGKILL leaves no process of its steps behind, run by root or by another user.
Prints one line per case and exits with 1 if any failed."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path
from xml.sax.saxutils import escape

from checks import check

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "test.sh"
# Every process the stand-in ctest leaves running carries this in its command line. The
# time limits below are many times what a run with stand-ins takes (a second or two; the
# real ctest a few): only a hang reaches them.
TOKEN = "lingering-" + uuid.uuid4().hex
NOBODY = 65534

# ctest: a run writes the JUnit file of its preset from $RESULTS/PRESET.xml, or, with $HANG
# set, leaves a process behind and waits.
FAKE_CTEST = r'''#!/bin/bash
preset= junit=
while [ $# -gt 0 ]; do
  case $1 in
  --preset) preset=$2; shift ;;
  --output-junit) junit=$2; shift ;;
  esac
  shift
done
id -u >"$RESULTS/ctest-uid"
sed -n 's/^SigIgn:\t//p' /proc/self/status >"$RESULTS/ctest-ignored"
# What a test would find: its own pid in /proc, and a /proc that a user namespace of its own
# may mount where one outside test.sh may.
read -r pid _ </proc/self/stat
{
  echo "pid $$ $pid"
  unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null &&
    echo "nested-proc mounted"
} >"$RESULTS/ctest-sees"
if [ -n "${HANG:-}" ]; then
  (exec -a TOKEN sleep 1000) &
  wait
fi
cp "$RESULTS/$preset.xml" "$junit"
# Then, as ctest, one that reaps only its own children: an orphan left by a test is a zombie
# unless the namespace's first process reaps it.
(sleep 0.1 &)
exec python3 -c 'import glob, time
time.sleep(0.5)
print("zombies", sum("Z" in open(f).read().split()[2] for f in glob.glob("/proc/[0-9]*/stat")))
' >>"$RESULTS/ctest-sees"
'''.replace("TOKEN", TOKEN)


def junit(*cases):
    """A JUnit file as ctest writes it; each case (name, seconds, status, skip message,
    and optionally its output)."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<testsuite>"]
    for name, seconds, status, message, *output in cases:
        lines.append('<testcase name="%s" time="%s" status="%s">' % (name, seconds, status))
        if status == "fail":
            lines.append('<failure message=""/>')
        elif message:
            lines.append('<skipped message="%s"/>' % message)
        lines.append("<system-out>%s</system-out>" % escape("".join(output)))
        lines.append("</testcase>")
    return "\n".join(lines + ["</testsuite>"])


def checkout(scratch, owner=None):
    """A scratch checkout of test.sh with its stand-ins, and the environment to run it in;
    with owner (a uid), all of it belongs to that user."""
    (scratch / "scripts").mkdir(parents=True)
    (scratch / "bin").mkdir()
    (scratch / "results").mkdir()
    shutil.copy(SCRIPT, scratch / "scripts" / "test.sh")
    stubs = {"scripts/install-deps.sh": "#!/bin/sh\nexit 0\n",
             "bin/cmake": "#!/bin/sh\nexit 0\n", "bin/ctest": FAKE_CTEST}
    for name, text in stubs.items():
        (scratch / name).write_text(text)
        (scratch / name).chmod(0o755)
    if owner is not None:
        for parent, folders, files in os.walk(scratch):
            for name in [parent] + [os.path.join(parent, entry) for entry in folders + files]:
                os.lchown(name, owner, owner)
    env = dict(os.environ, PATH="%s:%s" % (scratch / "bin", os.environ["PATH"]),
               RESULTS=str(scratch / "results"))
    env.pop("HANG", None)
    return env


def as_user(uid):
    return [] if uid is None else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                                   "--clear-groups"]


def reachable_by_all(folder):
    """Whether every folder on the way to FOLDER lets others through (not so under /root)."""
    path = Path(os.path.realpath(folder))
    return all(os.stat(part).st_mode & 0o001 for part in [path, *path.parents])


def lingering():
    found = subprocess.run(["pgrep", "-f", TOKEN], capture_output=True, text=True)
    return found.stdout.split()


def kill(pids):
    """Kills the processes /proc knows as PIDS, also where this test runs in a PID namespace
    that /proc does not show (as in test.sh's own steps)."""
    for pid in pids:
        try:
            process = os.open("/proc/" + pid, os.O_RDONLY | os.O_DIRECTORY)
            signal.pidfd_send_signal(process, signal.SIGKILL)
            os.close(process)
        except OSError:
            pass  # gone meanwhile


def summary_cases(scratch):
    env = checkout(scratch / "summary")
    results = scratch / "summary" / "results"
    # Twelve tests of distinct times, of which the ten slowest are named, slowest first.
    (results / "native.xml").write_text(junit(
        ("runvia.a", "0.5", "run", None), ("runvia.b", "3.25", "run", None, "retry: one\n"),
        ("runvia.c", "0.25", "run", None), ("runvia.d", "0.75", "run", None),
        ("runvia.e", "1.5", "run", None), ("runvia.f", "2", "run", None),
        ("scripts.root", "0.1", "notrun", "SKIP_RETURN_CODE=77",
         "skipped: needs root\nretry: two\n")))
    (results / "win64.xml").write_text(junit(
        ("wine.x", "40", "run", None, "a line\nretry: three\nretry: four\n  retry: no\n"),
        ("wine.y", "12", "fail", None, "no retry: here\nretry: five")))
    (results / "win32.xml").write_text(junit(
        ("wine.setup", "9", "fail", None), ("wine.z", "0", "notrun", "Fixture dependency failed")))
    run = subprocess.run([scratch / "summary" / "scripts" / "test.sh"], env=env,
                         capture_output=True, text=True, timeout=60)
    lines = run.stdout.splitlines()
    after = lines[lines.index("slowest tests:") + 1:] if "slowest tests:" in lines else []
    slowest = [line for line in after if line.startswith("  ")]
    passed = check("summary from the JUnit records: a test that could not run failed, every "
                   "retry line counted", [
        run.returncode != 1 and "exit status %d" % run.returncode,
        not run.stdout.rstrip().endswith(
            "\nall presets: 7 passed, 3 failed, 1 skipped, 5 retries") and run.stdout])
    # ctest and its tests get Ctrl-C and QUIT as anywhere else (their own tests send them).
    ignored = int((results / "ctest-ignored").read_text(), 16)
    passed &= check("ctest ignores neither INT nor QUIT", [
        ignored & (1 << signal.SIGINT - 1 | 1 << signal.SIGQUIT - 1)
        and "signals ignored: %x" % ignored])
    sees = dict(line.split(" ", 1) for line in (results / "ctest-sees").read_text().splitlines())
    pid = sees.get("pid", "").split()
    nested = subprocess.run(["unshare", "--user", "--map-root-user", "--pid", "--fork",
                             "--mount-proc", "true"], capture_output=True).returncode == 0
    passed &= check("a step's tests: /proc their own, orphans reaped, a /proc of their own "
                    "where one can be had here", [
        (len(pid) != 2 or pid[0] != pid[1]) and "pid and /proc/self: %r" % pid,
        sees.get("zombies") != "0" and "zombies: %s" % sees.get("zombies"),
        nested and sees.get("nested-proc") != "mounted"
        and "no /proc for a user namespace inside: %r" % sees])
    passed &= check("each preset's time and the ten slowest tests", [
        not all(any(line.startswith(preset) and line.endswith(" s") for line in lines)
                for preset in ("native", "win64", "win32")) and run.stdout,
        [line.split()[-1] for line in slowest] != [
            "wine.x", "wine.y", "wine.setup", "runvia.b", "runvia.f", "runvia.e", "runvia.d",
            "runvia.a", "runvia.c", "scripts.root"] and "slowest: %r" % slowest])

    # The real ctest, which keeps only the first kB of a passed test's output unless told.
    folder = scratch / "real"
    env = checkout(folder)
    shutil.rmtree(folder / "bin")
    (folder / "CMakePresets.json").write_text(json.dumps({
        "version": 6,
        "configurePresets": [{"name": name, "generator": "Ninja",
                              "binaryDir": "${sourceDir}/build/" + name}
                             for name in ("native", "win64", "win32")],
        "buildPresets": [{"name": name, "configurePreset": name}
                         for name in ("native", "win64", "win32")],
        "testPresets": [{"name": name, "configurePreset": name}
                        for name in ("native", "win64", "win32")]}))
    (folder / "CMakeLists.txt").write_text("\n".join([
        "cmake_minimum_required(VERSION 3.25)", "project(scratch NONE)", "enable_testing()",
        "add_test(NAME long COMMAND sh -c \"seq 3000; echo 'retry: at the end'\")",
        "add_test(NAME short COMMAND sh -c \"echo 'retry: first'; echo 'no retry: here'\")",
        ""]))
    run = subprocess.run([folder / "scripts" / "test.sh"], env=env, capture_output=True,
                         text=True, timeout=120)
    passed &= check("the real ctest: a retry at the end of a long passed output counted", [
        run.returncode != 0 and "exit status %d: %s" % (run.returncode, run.stderr),
        not run.stdout.rstrip().endswith("\nall presets: 6 passed, 0 failed, 0 skipped, "
                                         "6 retries") and run.stdout])

    if os.geteuid() == 0 and not reachable_by_all(scratch):
        print("skip run by root in another user's checkout: %s is closed to other users"
              % scratch)
    elif os.geteuid() == 0:
        # As root in a checkout of another user (sudo): the builds and tests run as that
        # user, so that build/ stays theirs, whatever the environment says (a variable once
        # kept it root's).
        folder = scratch / "sudo"
        env = dict(checkout(folder, owner=NOBODY), LAUNCHERS_INSTALLED="1")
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
    # Root runs each step in a PID namespace alone; another user in a user namespace too.
    users = [None]
    if os.geteuid() == 0 and reachable_by_all(scratch):
        users.append(NOBODY)
    for user in users:
        for name, how in [("Ctrl-C", signal.SIGINT), ("TERM", signal.SIGTERM),
                          ("HUP", signal.SIGHUP), ("SIGKILL", signal.SIGKILL)]:
            folder = scratch / ("%s-%s" % (name, user))
            env = dict(checkout(folder, owner=user), HANG="1")
            script = subprocess.Popen(as_user(user) + [folder / "scripts" / "test.sh"],
                                      env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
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
            kill(lingering())
            passed &= check("%s while ctest runs%s: nothing left within %d s" % (
                name, "" if user is None else ", run by uid %d" % user, limit), [
                not started and "the stand-in ctest never started",
                left and "left running: %s" % left,
                how != signal.SIGKILL and status != 130 and "exit status %s" % status])
    return passed


def main():
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)  # where another user's checkout lies, in some cases
        passed = summary_cases(Path(scratch))
        passed &= stop_cases(Path(scratch))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
