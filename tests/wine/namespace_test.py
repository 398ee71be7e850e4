#!/usr/bin/env python3
"""namespace_test.py: what a Wine run through wine.py leaves on the machine: nothing.

    namespace_test.py --template DIR --state DIR   (DIR-whole, DIR-ctrl-c and DIR-kill)

A run in which Wine copies over one of the template's system files and writes into the
user's Documents, with HOME an empty folder: afterwards the machine's binfmt_misc, its mount
table, HOME and /tmp are as before, the template is as it was, the writes are in the run's
upper layer, and no process of the run is left. Then two runs ended from outside (Ctrl-C to
the process group; SIGKILL to the first process alone), of which no process may survive.
Prints one line per case; status 1 if any failed."""

import argparse
import hashlib
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

WINE_PY = Path(__file__).resolve().with_name("wine.py")
sys.path.insert(0, str(WINE_PY.parent))
import wine  # noqa: E402

failures = 0


def check(name, problems):
    global failures
    problems = [p for p in problems if p]
    print("%s %s" % ("FAIL" if problems else "ok  ", name), flush=True)
    for problem in problems:
        print("     " + problem)
    failures += bool(problems)


def binfmt_entries():
    folder = Path(wine.BINFMT)
    if not (folder / "status").exists():
        return None  # not mounted here: nothing can have been registered through it either
    return {path.name: path.read_bytes() for path in folder.iterdir() if path.name != "register"}


def mount_table():
    with open("/proc/self/mountinfo") as table:
        return sorted(" ".join(line.split()[3:]) for line in table)


def wine_tmp_entries():
    return sorted(name for name in os.listdir("/tmp") if "wine" in name.lower())


def tree(folder):
    """Every file and folder under FOLDER with its size, mode and modification time."""
    found = {}
    for parent, folders, names in os.walk(folder):
        for name in folders + names:
            status = os.lstat(os.path.join(parent, name))
            found[os.path.join(parent, name)] = (status.st_size, status.st_mode,
                                                 status.st_mtime_ns)
    return found


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def processes_in(pid_namespace):
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink("/proc/%s/ns/pid" % entry) == pid_namespace:
                found.append(int(entry))
        except OSError:
            pass  # gone meanwhile, or not ours to look at
    return found


def none_left(pid_namespace, within=10):
    deadline = time.monotonic() + within
    while processes_in(pid_namespace) and time.monotonic() < deadline:
        time.sleep(0.2)
    left = processes_in(pid_namespace)
    return left and "processes of the run left: %s" % left


INSIDE = r'''
echo "pidns $(readlink /proc/self/ns/pid)"
for entry in /proc/sys/fs/binfmt_misc/*; do echo "binfmt ${entry##*/} $(sed -n 2p "$entry")"; done
"$WINE" cmd /c copy /y 'C:\windows\system32\kernel32.dll' 'C:\windows\system32\user32.dll' \
  >/dev/null
"$WINE" cmd /c 'echo written>%USERPROFILE%\Documents\note.txt'
cmp -s "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" \
  "$WINEPREFIX/drive_c/windows/system32/user32.dll" && echo "copied"
'''


def whole_run(template, state):
    home = Path(state + ".home")
    if home.exists():
        wine.remove_ours(home, "run")
    home = wine.make_ours(home, "run")
    home_before = sorted(os.listdir(home))
    binfmt_before, mounts_before, tmp_before = binfmt_entries(), mount_table(), wine_tmp_entries()
    system32 = Path(template) / "drive_c" / "windows" / "system32"
    template_before = tree(template)
    user32_before = digest(system32 / "user32.dll")

    result = subprocess.run([sys.executable, str(WINE_PY), "run", "--template", template,
                             "--state", state, "--", "sh", "-c", INSIDE],
                            env={**os.environ, "HOME": str(home)}, capture_output=True,
                            text=True, timeout=600)
    lines = result.stdout.splitlines()
    pid_namespace = next((line.split()[1] for line in lines if line.startswith("pidns")), None)
    inside = {line.split()[1]: line.split()[2:] for line in lines if line.startswith("binfmt ")}
    check("the run went through", [
        result.returncode != 0 and "status %d: %s" % (result.returncode, result.stderr[-500:]),
        "copied" not in lines and "the copy was not seen in the prefix: %r" % lines,
        pid_namespace is None and "no namespace reported"])

    emulator = inside.get(wine.HANDLER)
    check("binfmt_misc: the namespace's own; the machine's as it was", [
        not set(inside) <= {"register", "status", wine.HANDLER}
        and "the namespace saw other handlers: %s" % sorted(inside),
        emulator and emulator != ["interpreter", str(Path(wine.EMULATOR_DIR).resolve()
                                                     / "run-i386")]
        and "the namespace's handler: %s" % emulator,
        binfmt_entries() != binfmt_before and "the machine's binfmt_misc changed"])

    upper = Path(state) / "layers" / "upper" / "drive_c"
    notes = list((upper / "users").glob("*/Documents/note.txt"))
    check("writes land in the run's upper layer, never in the template or HOME", [
        tree(template) != template_before and "the template changed",
        digest(system32 / "user32.dll") != user32_before and "the template's user32.dll changed",
        digest(upper / "windows" / "system32" / "user32.dll") != digest(system32 / "kernel32.dll")
        and "the copy is not in the upper layer",
        not notes and "Documents\\note.txt is not in the upper layer",
        sorted(os.listdir(home)) != home_before and "HOME: %s" % os.listdir(home)])

    check("nothing outlives the run: mounts, /tmp, processes", [
        mount_table() != mounts_before and "the mount table changed",
        wine_tmp_entries() != tmp_before and "/tmp: %s" % wine_tmp_entries(),
        pid_namespace and none_left(pid_namespace, within=0)])
    wine.remove_ours(home, "run")


def ended_from_outside(template, state, how):
    tmp_before = wine_tmp_entries()
    process = subprocess.Popen(
        [sys.executable, str(WINE_PY), "run", "--template", template, "--state", state, "--",
         "sh", "-c", 'echo "pidns $(readlink /proc/self/ns/pid)"; "$WINE" cmd /c exit; '
         'echo started; exec sleep 600'],
        stdout=subprocess.PIPE, text=True, start_new_session=True)
    pid_namespace = process.stdout.readline().split()[1]
    started = process.stdout.readline().strip() == "started"
    if how == "Ctrl-C":
        os.killpg(process.pid, signal.SIGINT)  # what the terminal sends to the whole group
    else:
        process.kill()  # the first process alone: unshare, which wine.py became
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
    check("a run ended by %s: nothing of it left" % how, [
        not started and "the run did not start",
        none_left(pid_namespace),
        wine_tmp_entries() != tmp_before and "/tmp: %s" % wine_tmp_entries()])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--template", required=True)
    parser.add_argument("--state", required=True)
    options = parser.parse_args()
    whole_run(options.template, options.state + "-whole")
    ended_from_outside(options.template, options.state + "-ctrl-c", "Ctrl-C")
    ended_from_outside(options.template, options.state + "-kill", "SIGKILL")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
