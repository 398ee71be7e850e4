#!/usr/bin/env python3
"""try_fresh_debian_test.py: scripts/try-fresh-debian.sh on a tiny root of the host's own
programs, copied in place of debootstrap's (LAUNCHERS_TRY_ROOT_FROM), in scratch checkouts
whose build/ is a symbolic link to another folder and whose test.sh and demo.sh are
stand-ins: what the root's commands see, that nothing they start outlives the script,
whatever ends it, and that only a root the script made is ever removed, never across a
mount or a symbolic link. Mounts the cases need are made in a mount namespace of the test's
own. Needs root and user namespaces (skipped otherwise). Prints one line per case and exits
with 1 if any failed."""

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

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "try-fresh-debian.sh"
SKIPPED = 77
NOBODY = 65534
# What the root needs: the script's own commands after pivot_root, and the stand-ins'.
PROGRAMS = ["bash", "env", "mount", "umount", "unshare", "sleep", "cat", "mkdir", "du",
            "readlink", "sed"]
# The host's uid and gid of the root's 0 (its 0 to 65535 are the host's BASE on).
BASE = 0x70000000
# Every process the stand-ins leave behind carries this in its command line. The time
# limits below are many times what a run on the tiny root takes (a few seconds): only a
# hang reaches them.
TOKEN = "lingering-" + uuid.uuid4().hex

# Stands in for test.sh in the root: says what it sees, leaves a process behind and, when
# /hold exists, waits there to be stopped.
FAKE_TEST = r'''#!/bin/bash
mkdir -p build
: >/root/made-here
echo "uid_map $(echo $(cat /proc/self/uid_map))"
echo "pid $$"
echo "ignored $(sed -n 's/^SigIgn:\t//p' /proc/self/status)"
echo "binfmt_misc $(cd /proc/sys/fs/binfmt_misc && echo *)"
unshare --user --map-root-user --mount --pid --fork bash -c : &&
  echo "namespaces of its own: made"
while read -r _ _ _ _ point options _; do
  [ "$point" = /proc/sys ] && [[ $options == ro* ]] && echo "/proc/sys read-only"
done </proc/self/mountinfo
# Open to all as a /tmp is (apt writes there as its own user): sticky, mode 1777.
[ -k /tmp ] && echo "/tmp sticky"
# The value it has: should the write go through, nothing changes on the host.
swappiness=$(cat /proc/sys/vm/swappiness)
if echo "$swappiness" >/proc/sys/vm/swappiness; then
  echo "swappiness written"
else
  echo "swappiness refused"
fi
echo "uts $(readlink /proc/self/ns/uts)"
echo "ipc $(readlink /proc/self/ns/ipc)"
[ -w /sys/kernel ] && echo "/sys writable"
[ -e SENTINEL ] && echo "the host's files are visible"
(exec -a TOKEN sleep 1000) &
until read -r -d "" name </proc/$!/cmdline && [ "$name" = TOKEN ]; do :; done
if [ -e /hold ]; then
  : >/root/started
  sleep 1000
fi
exit 0
'''


def make_root(folder):
    """A root of the host's programs and the libraries they load."""
    for sub in ["usr/bin", "usr/lib", "etc", "proc", "sys", "dev", "tmp", "root", "mnt"]:
        (folder / sub).mkdir(parents=True, exist_ok=True)
    for link in ["bin", "lib", "lib64", "sbin"]:
        (folder / link).symlink_to("usr/" + ("bin" if link == "sbin" else link))
    needed = set()
    for program in PROGRAMS:
        path = os.path.realpath(shutil.which(program))
        shutil.copy2(path, folder / "usr/bin" / program)
        listed = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
        needed.update(word for word in listed.split() if word.startswith("/"))
    for library in needed:
        # merged /usr: /lib and /lib64 are links into usr/
        inside = folder / "usr" / library.lstrip("/").removeprefix("usr/")
        inside.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(os.path.realpath(library), inside)
    (folder / "usr/lib64").mkdir(exist_ok=True)
    (folder / "etc/resolv.conf").write_text("")


class Checkout:
    """A scratch checkout with the script and the stand-ins; build/ links to another folder,
    or with owner (a uid), the checkout is that user's and has no build/ yet."""

    def __init__(self, scratch, name, owner=None):
        self.path = scratch / name
        self.build = scratch / (name + "-build") if owner is None else self.path / "build"
        scripts = self.path / "scripts"
        scripts.mkdir(parents=True)
        shutil.copy2(SCRIPT, scripts / "try-fresh-debian.sh")
        fake = FAKE_TEST.replace("SENTINEL", str(scratch / "sentinel")).replace("TOKEN", TOKEN)
        (scripts / "test.sh").write_text(fake)
        (scripts / "demo.sh").write_text("#!/bin/bash\necho demo ran\n")
        for name in ["test.sh", "demo.sh"]:
            (scripts / name).chmod(0o755)
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", str(self.path)]
        subprocess.run(git + ["init", "-q"], check=True)
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-qm", "scratch"], check=True)
        if owner is None:
            self.build.mkdir()
            (self.path / "build").symlink_to(self.build)
        else:
            subprocess.run(["chown", "-R", "%d:%d" % (owner, owner), str(self.path)],
                           check=True)
        self.root = self.build / "fresh-debian" / "trixie"  # physical: scratch is resolved
        self.log = self.build / "fresh-debian" / "trixie.log"

    def command(self, *args):
        return [str(self.path / "scripts" / "try-fresh-debian.sh"), *args]

    def run(self, *args, prepared=None, mounts=(), env=()):
        """Runs the script, after bind-mounting each (source, target) of mounts in a mount
        namespace of its own, with the variables env besides; returns (status, output)."""
        variables = dict(os.environ, LAUNCHERS_TRY_ROOT_FROM=str(prepared or ""), **dict(env))
        env = {name: value for name, value in variables.items() if value is not None}
        command = self.command(*args)
        if mounts:
            binds = " && ".join("mount --bind '%s' '%s'" % pair for pair in mounts)
            command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                       binds + ' && exec "$@"', "sh", *command]
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120,
                                stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout + result.stderr

    def start(self, prepared, stdout):
        """Starts the script with the signals' default actions, whatever this test got (a
        background job ignores INT and QUIT, and the script could not catch them)."""
        def default_signals():
            for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(number, signal.SIG_DFL)
        env = dict(os.environ, LAUNCHERS_TRY_ROOT_FROM=str(prepared))
        return subprocess.Popen(self.command("13"), env=env, stdout=stdout,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                preexec_fn=default_signals)

    @staticmethod
    def end(process, timeout=60):
        """The script's status, or None if it had not ended in time (then it is killed,
        and the root's processes with it)."""
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return None

    def wait_started(self, process):
        started = self.root / "root" / "started"
        deadline = time.monotonic() + 60
        while not started.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        return started.exists()


def lingering():
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and TOKEN.encode() in (entry / "cmdline").read_bytes():
                found.append(entry.name)
        except OSError:
            pass
    return found


def host_state():
    """The host's /dev/pts and /dev/shm mounts and every binfmt_misc entry."""
    mounts = [line for line in Path("/proc/self/mountinfo").read_text().splitlines()
              if line.split()[4] in ("/dev/pts", "/dev/shm")]
    binfmt = Path("/proc/sys/fs/binfmt_misc")
    entries = {}
    if (binfmt / "status").exists():
        entries = {path.name: path.read_bytes() for path in sorted(binfmt.iterdir())
                   if path.name != "register"}
    return mounts, entries


def own_binfmt_misc():
    """Whether this kernel gives a user namespace a binfmt_misc of its own (6.7 and later)."""
    major, minor = os.uname().release.split(".")[:2]
    return (int(major), int(minor)) >= (6, 7)


def tree(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))



def usable():
    if os.geteuid() != 0:
        return "needs root"
    for kind in ("uid", "gid"):
        ranges = [line.split() for line in Path("/proc/self/%s_map" % kind).read_text()
                  .splitlines()]
        if not any(int(first) <= BASE and int(first) + int(count) >= BASE + 65536
                   for first, _, count in ranges):
            return "the %ss %d on, for the root, do not exist in this user namespace" % (
                kind, BASE)
    if subprocess.run(["unshare", "--user", "--mount", "--pid", "--fork", "true"],
                      capture_output=True).returncode != 0:
        return "no user namespaces here"
    if subprocess.run(["unshare", "--user", "--map-root-user", "--pid", "--fork",
                       "--mount-proc", "true"], capture_output=True).returncode != 0:
        return "a user namespace may not mount a /proc of its own here (a masked /proc)"
    return None


def main():
    why_not = usable()
    if why_not:
        print("skipped: " + why_not)
        return SKIPPED
    passed = True
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = Path(os.path.realpath(scratch_name))
        scratch.chmod(0o755)  # for the checkouts of another user
        tiny = scratch / "tiny-root"
        make_root(tiny)
        held = scratch / "held-root"  # the same, with /hold: the stand-in waits
        shutil.copytree(tiny, held, symlinks=True)
        (held / "hold").write_text("")
        (scratch / "sentinel").write_text("")
        before = host_state()

        # A whole run: the root's commands in namespaces of their own, then it is removed.
        c = Checkout(scratch, "whole")
        status, output = c.run("13", prepared=tiny)
        log = c.log.read_text() if c.log.exists() else ""
        seen = dict(line.split(" ", 1) for line in log.splitlines() if line.startswith(
            ("uid_map ", "pid ", "binfmt_misc ", "uts ", "ipc ", "ignored ")))
        passed &= check("a whole run, build/ a symbolic link: ran as the root of namespaces"
                        " of its own, then removed", [
            status != 0 and "status %d: %s" % (status, output),
            output.count(": ok in ") != 4 and "not every step ok: " + output,
            "removed %s\n" % c.root not in output and "removal not said: " + output,
            c.root.exists() and "root left",
            lingering() and "a process of the root outlived it: %s" % lingering(),
            seen.get("uid_map") != "0 %d 65536" % BASE and "uid map %r" % seen.get("uid_map"),
            not 1 < int(seen.get("pid", "0")) < 1000 and "pid %r" % seen.get("pid"),
            # INT, QUIT and PIPE as a login has them (the script ignores some, for itself)
            int(seen.get("ignored", "ff"), 16) & 0x1006
            and "signals ignored there: %s" % seen.get("ignored"),
            # the root's own, empty binfmt_misc; before Linux 6.7 none at all
            seen.get("binfmt_misc") != ("register status" if own_binfmt_misc() else "*")
            and "binfmt_misc there: %r" % seen.get("binfmt_misc"),
            "namespaces of its own: made" not in log and "no namespaces of its own there",
            "/proc/sys read-only" not in log and "/proc/sys writable there",
            "/tmp sticky" not in log and "/tmp there not open to all",
            "swappiness refused" not in log and "/proc/sys/vm/swappiness written there",
            seen.get("uts") in (None, os.readlink("/proc/self/ns/uts")) and "the host's UTS",
            seen.get("ipc") in (None, os.readlink("/proc/self/ns/ipc")) and "the host's IPC",
            "writable" in log and "writable there: " + log,
            "the host's files are visible" in log and "the host's files are visible there",
            "demo ran" not in log and "demo.sh did not run: " + log,
            # the clone is given to the root's ids: none of its files may be this checkout's
            [str(path) for path in (c.path / ".git").rglob("*") if path.lstat().st_uid != 0]
            and "the checkout's own files changed hands"])

        # As a container would run it: bubblewrap, the host's root inside, no user namespace
        # of its own, but a PID namespace and a /proc whose sys is read-only.
        c = Checkout(scratch, "container")
        status, output = c.run("--container", "13", prepared=tiny)
        log = c.log.read_text() if c.log.exists() else ""
        seen = dict(line.split(" ", 1) for line in log.splitlines() if line.startswith(
            ("uid_map ", "pid ")))
        passed &= check("--container: the host's ids, a PID namespace, /proc/sys read-only", [
            status != 0 and "status %d: %s" % (status, output),
            output.count(": ok in ") != 4 and "not every step ok: " + output,
            c.root.exists() and "root left",
            lingering() and "a process of the root outlived it: %s" % lingering(),
            seen.get("uid_map") != "0 0 4294967295" and "uid map %r" % seen.get("uid_map"),
            not 1 < int(seen.get("pid", "0")) < 1000 and "pid %r" % seen.get("pid"),
            "/proc/sys read-only" not in log and "/proc/sys writable there",
            "swappiness refused" not in log and "/proc/sys/vm/swappiness written there",
            "the host's files are visible" in log and "the host's files are visible there"])

        # A root kept: its files, and what its commands made, belong to the root's own ids.
        c = Checkout(scratch, "kept")
        status, output = c.run("--keep", "13", prepared=tiny)
        made = ("", "usr/bin/bash", "root/made-here", "root/launchers/build")
        owners = {path: (c.root / path).lstat() for path in made}
        passed &= check("a kept root: owned by the root's ids, nobody on the host", [
            status != 0 and "status %d: %s" % (status, output),
            ["%s %d:%d" % (path, st.st_uid, st.st_gid) for path, st in owners.items()
             if (st.st_uid, st.st_gid) != (BASE, BASE)]])
        passed &= check("--clean after --keep: removed", [
            c.run("--clean", "13")[0] != 0 or c.root.exists() and "root left"])

        # Run through sudo by the checkout's owner, in a checkout without build/: what the
        # script makes there is the owner's, who can remove it all afterwards.
        c = Checkout(scratch, "sudo", owner=NOBODY)
        status, output = c.run("13", prepared=tiny,
                               env={"SUDO_UID": str(NOBODY), "SUDO_GID": str(NOBODY)})
        made = [c.path / "build", c.build / "fresh-debian", c.log, c.log.with_suffix(".lock")]
        owned = ["%s %d" % (path, path.lstat().st_uid) for path in made
                 if not path.exists() or path.lstat().st_uid != NOBODY]
        # The owner removes it through a descriptor of the checkout, as /proc/self/fd/N/build:
        # the scratch may lie where that user cannot enter (a build tree under a folder of
        # mode 700, say), which says nothing of what the script left.
        checkout = os.open(c.path, os.O_PATH | os.O_DIRECTORY)
        try:
            removed = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                      "--clear-groups", "rm", "-rf",
                                      "/proc/self/fd/%d/build" % checkout],
                                     capture_output=True, text=True, pass_fds=(checkout,))
        finally:
            os.close(checkout)
        passed &= check("through sudo, no build/ before: the owner's, who removes it", [
            status != 0 and "status %d: %s" % (status, output),
            owned and "not the owner's: %s" % owned,
            removed.returncode != 0 and "rm -rf build: " + removed.stderr,
            (c.path / "build").exists() and "build/ still there"])

        # Run by root (not through sudo) in another user's checkout: git refuses it, which
        # the script says at once, in its own words, before it makes anything.
        c = Checkout(scratch, "not-roots", owner=NOBODY)
        started = time.monotonic()
        status, output = c.run("13", prepared=tiny, env={"SUDO_UID": None, "SUDO_GID": None})
        passed &= check("root in another user's checkout: refused at once, plainly", [
            status != 2 and "status %d: %s" % (status, output),
            "safe.directory" not in output and "no way out said: " + output,
            "usage:" in output and "git's usage shown: " + output,
            time.monotonic() - started > 10 and "took %.0f s" % (time.monotonic() - started),
            (c.path / "build").exists() and "build/ made"])

        # Stopped by a signal while the root's test.sh runs: the script stops it, and cleans
        # up. The first time a second run is tried meanwhile: the root is not its to take.
        for number, name in [(signal.SIGINT, "INT"), (signal.SIGTERM, "TERM"),
                             (signal.SIGHUP, "HUP"), (signal.SIGQUIT, "QUIT")]:
            c = Checkout(scratch, "signal-" + name)
            with open(scratch / ("signal-%s.out" % name), "w+") as out:
                process = c.start(held, out)
                started = c.wait_started(process)
                second = (None, "")
                if name == "INT":
                    second = c.run("--clean", "13")
                left = lingering()
                process.send_signal(number)
                status = c.end(process)
                out.seek(0)
                output = out.read()
            passed &= check("SIG%s while the root's test.sh runs: stopped, removed" % name, [
                not started and "test.sh not started: " + output,
                not left and "no process of the root while it ran",
                status != 128 + number and "status %s: %s" % (status, output),
                c.root.exists() and "root left: " + output,
                lingering() and "a process of the root outlived it: %s" % lingering(),
                name == "INT" and "another run uses" not in second[1]
                and "a second run was not refused: %r" % (second,)])

        # Killed: nothing can clean up, but its processes die with it; --clean then removes
        # the root.
        c = Checkout(scratch, "killed")
        with open(scratch / "killed.out", "w+") as out:
            process = c.start(held, out)
            started = c.wait_started(process)
            process.kill()
            process.wait()
            deadline = time.monotonic() + 10  # they die right after it
            while lingering() and time.monotonic() < deadline:
                time.sleep(0.1)
            left = lingering()
            status, output = c.run("--clean", "13")
        passed &= check("SIGKILL while the root's test.sh runs: its processes died with it", [
            not started and "test.sh not started",
            left and "a process of the root outlived it: %s" % left,
            (status != 0 or c.root.exists()) and "--clean after it: %d %s" % (status, output)])

        # Its output closed (a | tee whose tee died): it goes on and cleans up all the same;
        # also when a signal then stops it.
        for stop in [None, signal.SIGTERM]:
            c = Checkout(scratch, "closed-output-%s" % (stop or "run"))
            read, write = os.pipe()
            process = c.start(held if stop else tiny, write)
            os.close(write)
            with open(read, "rb") as reader:
                reader.readline()
            started = c.wait_started(process) if stop else True
            if stop:
                process.send_signal(stop)
            status = c.end(process)
            passed &= check("output closed after its first line%s: cleaned up" % (
                ", then SIGTERM" if stop else ""), [
                not started and "test.sh not started",
                status != (128 + stop if stop else 0) and "status %s" % status,
                c.root.exists() and "root left",
                lingering() and "a process of the root outlived it: %s" % lingering()])

        # Roots it did not make, or that hold a mount, are refused and left whole.
        def kept_root(name):
            c = Checkout(scratch, name)
            status, output = c.run("--keep", "13", prepared=tiny)
            assert status == 0 and c.root.is_dir(), output
            (c.root / "mine").write_text("a file in the root")
            return c

        def precious_folder(name):
            folder = scratch / ("precious-" + name)
            folder.mkdir()
            (folder / "file").write_text("not the script's")
            return folder

        c = Checkout(scratch, "no-marker")
        c.root.mkdir(parents=True)
        (c.root / "file").write_text("made by hand")
        clean_status, clean_output = c.run("--clean", "13")
        run_status, run_output = c.run("13", prepared=tiny)
        passed &= check("a root without the marker: refused by --clean and by a run", [
            clean_status == 0 and "--clean: status 0",
            "lacks the marker" not in clean_output and "--clean: " + clean_output,
            run_status == 0 and "run: status 0",
            "lacks the marker" not in run_output and "run: " + run_output,
            tree(c.root) != ["file"] and "root changed: %s" % tree(c.root)])

        other = kept_root("marker-source")
        c = Checkout(scratch, "moved")
        c.root.parent.mkdir(parents=True)
        shutil.copytree(other.root, c.root, symlinks=True)
        status, output = c.run("--clean", "13")
        passed &= check("a root marked for another path (copied here): refused", [
            status == 0 and "status 0",
            "lacks the marker" not in output and output,
            not (c.root / "mine").exists() and "root emptied"])

        c = Checkout(scratch, "linked-root")
        c.root.parent.mkdir(parents=True)
        c.root.symlink_to(other.root)
        status, output = c.run("--clean", "13")
        passed &= check("the root a symbolic link to a marked root: refused", [
            status == 0 and "status 0",
            "not a folder" not in output and output,
            not c.root.is_symlink() and "link removed",
            not (other.root / "mine").exists() and "linked root emptied"])

        for case, target in [("a folder bound inside the root", "mnt"),
                             ("the root a mount point", "")]:
            c = kept_root("bound-" + (target or "root"))
            precious = precious_folder(c.path.name)
            source = precious if target else c.root
            status, output = c.run("--clean", "13", mounts=[(source, c.root / target)])
            passed &= check("%s: refused" % case, [
                status == 0 and "status 0",
                "mounted at or under it" not in output and output,
                not (precious / "file").exists() and "bound folder emptied",
                not (c.root / "mine").exists() and "root emptied"])

        c = kept_root("link-inside")
        precious = precious_folder(c.path.name)
        (c.root / "mnt" / "outside").symlink_to(precious)
        status, output = c.run("--clean", "13")
        passed &= check("a symbolic link in the root to a folder outside: root removed only", [
            status != 0 and "status %d: %s" % (status, output),
            c.root.exists() and "root left: " + output,
            not (precious / "file").exists() and "linked folder emptied"])

        passed &= check("the host's /dev/pts, /dev/shm and binfmt_misc unchanged", [
            host_state() != before and "before %r, after %r" % (before, host_state())])
        for pid in lingering():  # should there be any: ours, by the token
            os.kill(int(pid), signal.SIGKILL)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
