#!/usr/bin/env python3
"""namespace_test.py: what a Wine run through wine.py may do, and what it leaves: only its
own folders, which its user can remove.

    namespace_test.py --i386 WRAPPER --state DIR   (runs in DIR-*, beside it)

A run in which Wine copies over one of the template's system files and writes into the
user's Documents, with HOME an empty folder, and which then tries to write where it must
not (a folder of the caller's, the template, /proc/sys, through Wine's drive Z: too) and to
remount the machine writable: all refused, it holds no capability, and afterwards the
machine's binfmt_misc, its mount table, HOME, /tmp and the template are as before. Then runs
ended from outside (TERM to wine.py alone, at once and once started; Ctrl-C to the process
group; SIGKILL to wine.py alone): no process of theirs is left 2 s later, and their folders
go with a plain recursive removal. And a run that tries the machine's Unix sockets: one in
the abstract namespace and one in /var/tmp are out of its reach, and one in a folder it is
given sees a peer that is nobody here (or the ordinary user the run is). Prints one line per
case; status 1 if any failed."""

import argparse
import grp
import hashlib
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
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


BINFMT = Path("/proc/sys/fs/binfmt_misc")
HANDLER = "launchers-i386"


def binfmt_entries():
    folder = BINFMT
    if not (folder / "status").exists():
        return None  # not mounted here: nothing can have been registered through it either
    return {path.name: path.read_bytes() for path in folder.iterdir() if path.name != "register"}


def mount_table():
    with open("/proc/self/mountinfo") as table:
        return sorted(" ".join(line.split()[3:]) for line in table)


def tmp_entries():
    """What Wine would leave in /tmp (its server's folders); other tests may run meanwhile."""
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


def processes_in(pid_namespace, state):
    """The run's processes: in its PID namespace, and with its state in their environment
    (WINEPREFIX and the rest). The namespace alone would not do: once it is gone, another
    test's new one may get its number."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if (entry.isdigit() and os.readlink("/proc/%s/ns/pid" % entry) == pid_namespace
                    and os.fsencode(state) in Path("/proc/%s/environ" % entry).read_bytes()):
                found.append(int(entry))
        except OSError:
            pass  # gone meanwhile, or not ours to look at
    return found


def processes_naming(text):
    """Processes whose command line holds TEXT (the run's state path): wine.py and bwrap."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and int(entry) != os.getpid() and os.fsencode(text) in Path(
                    "/proc/%s/cmdline" % entry).read_bytes():
                found.append(int(entry))
        except OSError:
            pass
    return found


def none_left(pid_namespace, state, within):
    deadline = time.monotonic() + within
    left = lambda: ((pid_namespace and processes_in(pid_namespace, state))
                    or processes_naming(state))
    while left() and time.monotonic() < deadline:
        time.sleep(0.05)
    return left() and "processes of the run left after %s s: %s" % (within, left())


def removable(folder):
    """A plain rm -rf of FOLDER, as its user would do it: no error, nothing left. Root may
    remove folders that their owner cannot open (an overlay's work folder, mode 000): they
    are named too."""
    closed = [parent for parent, _, _ in os.walk(folder)
              if os.lstat(parent).st_mode & 0o700 != 0o700]
    errors = []
    shutil.rmtree(folder, onerror=lambda function, path, info: errors.append(
        "%s: %s" % (path, info[1])))
    return (closed and "folders their owner cannot open: %s" % closed[:3]) or (
        errors and "rm -rf %s: %s" % (folder, errors[:3])) or (
        os.path.exists(folder) and "%s is still there" % folder)


# Runs in the sandbox as sh -c INSIDE, with $1 the caller's folder and $2 a template file.
INSIDE = r'''
echo "pidns $(readlink /proc/self/ns/pid)"
for entry in /proc/sys/fs/binfmt_misc/*; do echo "binfmt ${entry##*/} $(sed -n 2p "$entry")"; done
sed -n 's/^\(Cap[A-Za-z]*\):[[:space:]]*/caps \1 /p' /proc/self/status
"$WINE" cmd /c copy /y 'C:\windows\system32\kernel32.dll' 'C:\windows\system32\user32.dll' \
  >/dev/null
"$WINE" cmd /c 'echo written>%USERPROFILE%\Documents\note.txt'
cmp -s "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" \
  "$WINEPREFIX/drive_c/windows/system32/user32.dll" && echo "copied"
ls "$WINEPREFIX"/drive_c/users/*/Documents/note.txt >/dev/null && echo "noted"
echo kept >"$LAUNCHERS_WINE_STATE/kept" && echo "state writable"
touch "$1/by-the-run" 2>/dev/null && echo "wrote: the caller's folder"
echo x >>"$2" 2>/dev/null && echo "wrote: the template"
swappiness=$(cat /proc/sys/vm/swappiness)
echo "$swappiness" 2>/dev/null >/proc/sys/vm/swappiness && echo "wrote: /proc/sys"
mount -o remount,bind,rw / 2>/dev/null && echo "wrote: remounted / writable"
mount -t tmpfs tmpfs "$1" 2>/dev/null && echo "wrote: mounted over the caller's folder"
"$WINE" cmd /c "echo x>$(printf 'Z:%s\\by-wine' "$1" | tr / '\\')" 2>/dev/null
[ -e "$1/by-wine" ] && echo "wrote: the caller's folder through Z:"
true
'''


def whole_run(wrapper, state, outside):
    """OUTSIDE: the caller's folder, HOME of the run, which it must not write. The run
    starts 32-bit programs: the emulator may be registered, in its own binfmt_misc only."""
    outside = Path(outside)
    shutil.rmtree(outside, ignore_errors=True)
    outside.mkdir(parents=True)
    listing_before = sorted(os.listdir(outside))
    binfmt_before, mounts_before, tmp_before = binfmt_entries(), mount_table(), tmp_entries()
    template = wine.TEMPLATE
    template_before = tree(template)
    system32 = template / "drive_c" / "windows" / "system32"
    user32_before = digest(system32 / "user32.dll")

    # The state's name holds a comma, which an overlay's options cannot.
    result = subprocess.run([sys.executable, str(WINE_PY), "--i386", wrapper, state,
                             "--", "sh", "-c", INSIDE, "inside",
                             str(outside), str(system32 / "user32.dll")],
                            env={**os.environ, "HOME": str(outside)}, capture_output=True,
                            text=True, timeout=600)
    if result.returncode == wine.NO_SANDBOX:
        print(result.stderr, end="")
        sys.exit(wine.NO_SANDBOX)  # no sandbox here: skipped, with wine.py's reason
    lines = result.stdout.splitlines()
    pid_namespace = next((line.split()[1] for line in lines if line.startswith("pidns")), None)
    inside = {line.split()[1]: line.split()[2:] for line in lines if line.startswith("binfmt ")}
    check("the run went through, its state named with a comma", [
        result.returncode != 0 and "status %d: %s" % (result.returncode, result.stderr[-500:]),
        "copied" not in lines and "the copy was not seen in the prefix: %r" % lines,
        "noted" not in lines and "Documents\\note.txt was not seen in the prefix",
        "state writable" not in lines and "the state folder was not writable",
        pid_namespace is None and "no namespace reported"])

    caps = {line.split()[1]: line.split()[2] for line in lines if line.startswith("caps ")}
    check("the run holds no capability and writes nowhere else", [
        len(caps) < 5 and "capabilities not reported: %r" % lines,
        *["%s is %s" % (name, value) for name, value in caps.items() if int(value, 16)],
        *[line for line in lines if line.startswith("wrote: ")],
        sorted(os.listdir(outside)) != listing_before
        and "the caller's folder: %s" % sorted(os.listdir(outside))])

    emulator = inside.get(HANDLER)
    check("binfmt_misc: the run's own; the machine's as it was", [
        not set(inside) <= {"register", "status", HANDLER}
        and "the run saw other handlers: %s" % sorted(inside),
        emulator and emulator != ["interpreter", os.path.realpath(wrapper)]
        and "the run's handler: %s" % emulator,
        binfmt_entries() != binfmt_before and "the machine's binfmt_misc changed"])

    check("the template and the mounts, /tmp and processes as before; the state removable", [
        tree(template) != template_before and "the template changed",
        digest(system32 / "user32.dll") != user32_before and "the template's user32.dll changed",
        mount_table() != mounts_before and "the mount table changed",
        tmp_entries() != tmp_before and "/tmp: %s, was %s" % (tmp_entries(), tmp_before),
        none_left(pid_namespace, state, within=2),
        not (Path(state) / "kept").is_file() and "what the run kept in its state is gone",
        removable(state)])
    shutil.rmtree(outside)


def ended_from_outside(state, how, after):
    """A run sent HOW (TERM, Ctrl-C, SIGKILL) AFTER seconds, or once its command started."""
    tmp_before = tmp_entries()
    process = subprocess.Popen(
        [sys.executable, str(WINE_PY), state, "--", "sh", "-c", 'echo "pidns $(readlink /proc/self/ns/pid)"; "$WINE" cmd /c exit; '
         'echo started; exec sleep 600'],
        stdout=subprocess.PIPE, text=True, start_new_session=True)
    pid_namespace, started = None, True
    if after is None:
        pid_namespace = process.stdout.readline().split()[1]
        started = process.stdout.readline().strip() == "started"
    else:
        time.sleep(after)
    if how == "Ctrl-C":
        os.killpg(process.pid, signal.SIGINT)  # what the terminal sends to the whole group
    else:
        process.send_signal(signal.SIGTERM if how == "TERM" else signal.SIGKILL)  # alone
    try:
        process.wait(timeout=2)
    except subprocess.TimeoutExpired:
        pass
    left = none_left(pid_namespace, state, within=2)
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    check("a run sent %s %s: nothing of it left within 2 s, its state removable" % (
        how, "once started" if after is None else "%s s after its start" % after), [
        not started and "the run did not start",
        left,
        tmp_entries() != tmp_before and "/tmp: %s, was %s" % (tmp_entries(), tmp_before),
        os.path.exists(state) and removable(state)])


# Runs in the sandbox as python3 -c CONNECT FOLDER NAME=ADDRESS...: FOLDER, a folder the
# run is given, is bound into the sandbox; an ADDRESS starting with @ is in the abstract
# namespace.
CONNECT = r'''
import socket, sys
for name, address in (argument.split("=", 1) for argument in sys.argv[2:]):
    with socket.socket(socket.AF_UNIX) as client:
        try:
            client.connect(address.replace("@", "\0", 1))
            client.recv(1)  # once the listener has asked who this is
            print(name, "connected")
        except OSError as error:
            print(name, "not reached:", error.strerror)
'''


class Listener:
    """A Unix socket listening outside the sandbox, open to everyone as the D-Bus system
    bus's is: such a service decides by who its peer is (SO_PEERCRED), noted here."""

    def __init__(self, address):
        self.address, self.peers = address, []
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.bind(address.replace("@", "\0", 1))
        if not address.startswith("@"):
            os.chmod(address, 0o666)
            os.chmod(os.path.dirname(address), 0o755)
        self.socket.listen()
        threading.Thread(target=self.answer, daemon=True).start()

    def answer(self):
        while True:
            try:
                peer, _ = self.socket.accept()
            except OSError:
                return  # closed
            credentials = peer.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
            self.peers.append(struct.unpack("3i", credentials)[1:])
            peer.sendall(b"!")
            peer.close()


def somebody(uid, gid):
    """Who a uid and gid are here, or None for nobody: no account, no group."""
    for find, number in ((pwd.getpwuid, uid), (grp.getgrgid, gid)):
        try:
            return find(number)[0]
        except KeyError:
            pass
    return None


def sockets(state):
    """A run tries three listeners of the machine's: in a folder it is given (outside build/,
    read-only to it), in /var/tmp, where services keep sockets, and in the abstract
    namespace. Only the first may be reached, and it must see nobody: no account or group
    of the machine, or the ordinary user the run is (its caller, or for root the checkout's
    owner where that is not root)."""
    given = Path(tempfile.mkdtemp(prefix="launchers-sockets-"))
    hidden = Path(tempfile.mkdtemp(prefix="launchers-sockets-", dir="/var/tmp"))
    listeners = {"given": Listener(str(given / "socket")),
                 "var-tmp": Listener(str(hidden / "socket")),
                 "abstract": Listener("@launchers-sockets-" + uuid.uuid4().hex)}
    try:
        result = subprocess.run(
            [sys.executable, str(WINE_PY), state, "--", "python3", "-c", CONNECT, str(given),
             *("%s=%s" % (name, listener.address) for name, listener in listeners.items())],
            capture_output=True, text=True, timeout=600)
    finally:
        for listener in listeners.values():
            listener.socket.close()
        shutil.rmtree(given)
        shutil.rmtree(hidden)
    said = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    owner = os.stat(WINE_PY.parents[2])
    ordinary = (os.getuid(), os.getgid()) if os.geteuid() else (owner.st_uid, owner.st_gid)
    ordinary = ordinary if ordinary[0] != 0 else None
    unreached = [name for name in ("var-tmp", "abstract")
                 if listeners[name].peers or said.get(name) == "connected"]
    check("the machine's sockets: out of reach, or the peer is nobody", [
        result.returncode != 0 and "status %d: %s" % (result.returncode, result.stderr[-500:]),
        set(said) != set(listeners) and "the run said: %r" % result.stdout,
        said.get("given") != "connected"
        and "the socket in the given folder was not reached: %r" % said.get("given"),
        *["%s reached, its peer %s" % (name, listeners[name].peers) for name in unreached],
        *["the peer in the given folder is %s: uid %d gid %d" % (somebody(*peer), *peer)
          for peer in listeners["given"].peers if peer != ordinary and somebody(*peer)],
        removable(state)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--i386", required=True, help="the emulator's wrapper")
    parser.add_argument("--state", required=True)
    options = parser.parse_args()
    whole_run(options.i386, options.state + "-whole,with-comma", options.state + "-caller")
    sockets(options.state + "-sockets")
    for how, after in (("TERM", 0.05), ("TERM", None), ("Ctrl-C", None), ("SIGKILL", None)):
        ended_from_outside(options.state + "-%s" % how.lower(), how, after)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
