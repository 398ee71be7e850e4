#!/usr/bin/env python3
"""install_deps_test.py: what scripts/install-deps.sh decides for each answer of its i386
probe, run with the system's commands replaced: dpkg and apt-get, clang (which makes the
probe under test), sudo and mount are fakes that log their calls; binfmt_misc, the helper
folder and the 32-bit Wine are folders and scripts of the test's own. Nothing on the machine
is touched. Prints one line per case and exits with 1 if any failed."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

CHECKOUT_SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
I386_MAGIC = "7f454c4601010100000000000000000002000300"
I386_MASK = "fffffffffffefe00fffffffffffffffffeffffff"
NOBODY = 65534

# The fake clang: builds what FAKE_PROBE says in place of the i386 probe, and a stand-in for
# the preload library. Real programs for this host, so that the kernel's answer is real.
FAKE_CLANG = r'''#!/usr/bin/env python3
import os, subprocess, sys
out = sys.argv[sys.argv.index("-o") + 1]
source = [a for a in sys.argv if a.endswith(".c")][0]
kind = os.environ["FAKE_PROBE"]
build = ["/usr/bin/clang", "-static", "-nostdlib", "-ffreestanding", "-fno-stack-protector",
         "-O2", "-o", out]
if source.endswith("noreplace.c"):
    open(out, "wb").write(b"a library")
elif kind in ("native", "not-executable"):
    subprocess.run(build + [source], check=True)
    if kind == "not-executable":
        os.chmod(out, 0o644)
elif kind == "emulated":  # a program that answers as the probe does under an emulator
    subprocess.run(build + ["-x", "c", "-"], check=True, text=True, input=
        'void _start(void) { __asm__ volatile("syscall" :: "a"(60), "D"(1)); for (;;) {} }')
elif kind == "cannot-run":  # no loader for it: an ELF file for a machine that does not exist
    open(out, "wb").write(b"\x7fELF\x01\x01\x01" + bytes(9) + b"\x02\x00\xef\xbe" + bytes(44))
    os.chmod(out, 0o755)
'''


def fake(folder, name, text):
    path = folder / name
    path.write_text(text)
    path.chmod(0o755)
    return path


def snapshot(*folders):
    found = {}
    for folder in folders:
        for path in sorted(Path(folder).rglob("*")):
            if path.is_file():
                found[str(path)] = (path.read_bytes(), path.stat().st_mtime_ns)
            else:
                found[str(path)] = None
    return found


class Machine:
    """A scratch machine: fake commands, binfmt_misc folder, helper folder and Wine."""

    def __init__(self, root):
        self.root = root
        # A copy of the scripts every user can read: one case runs as another user, and the
        # checkout may lie in a folder only its owner can enter (/root, say).
        self.scripts = root / "scripts"
        shutil.copytree(CHECKOUT_SCRIPTS, self.scripts)
        self.bin = root / "bin"
        self.binfmt = root / "binfmt_misc"
        self.helpers = root / "usr-local-lib" / "launchers-i386"
        self.log = root / "calls.log"
        for folder in (self.bin, self.binfmt, root / "tmp", self.helpers.parent):
            folder.mkdir(parents=True)
        (root / "tmp").chmod(0o1777)
        (self.binfmt / "status").write_text("enabled\n")
        (self.binfmt / "register").write_text("")
        logged = '#!/bin/sh\necho "%s $*" >>' + str(self.log) + "\n"
        fake(self.bin, "dpkg-query", "#!/bin/sh\necho 'install ok installed'\n")
        fake(self.bin, "dpkg", "#!/bin/sh\necho i386\n")
        fake(self.bin, "apt-get", logged % "apt-get" + "exit 1\n")
        fake(self.bin, "mount", logged % "mount" + "exit 1\n")
        fake(self.bin, "sudo", logged % "sudo" + 'exec "$@"\n')
        fake(self.bin, "clang", FAKE_CLANG)
        self.wine = fake(root, "wine", '#!/bin/sh\n[ -n "$LD_DEBUG" ] && echo "  calling init: '
                         + str(self.helpers / "libnoreplace.so") + '" >&2\necho wine-8.0\n')
        for path in (root, root / "usr-local-lib", self.binfmt):
            path.chmod(0o755)

    def register_ours(self):
        """Our handler and its files as an earlier run left them: all in place."""
        self.helpers.mkdir(parents=True)
        library = self.helpers / "libnoreplace.so"
        library.write_bytes(b"a library")
        wrapper = (self.scripts / "i386" / "run-i386").read_text()
        wrapper = wrapper.replace("@LIBRARY@", str(library))
        (self.helpers / "run-i386").write_text(wrapper + "\n")
        source = subprocess.run(["sha256sum", str(self.scripts / "i386" / "noreplace.c")],
                                capture_output=True, text=True, check=True).stdout.split()[0]
        (self.helpers / "source.sha256").write_text(source + "\n")
        (self.binfmt / "launchers-i386").write_text(
            "enabled\ninterpreter %s\nflags: PF\noffset 0\nmagic %s\nmask %s\n"
            % (self.helpers / "run-i386", I386_MAGIC, I386_MASK))

    def run(self, probe, args=(), user=None):
        env = dict(os.environ, PATH="%s:%s" % (self.bin, os.environ["PATH"]), FAKE_PROBE=probe,
                   TMPDIR=str(self.root / "tmp"), LAUNCHERS_BINFMT_DIR=str(self.binfmt),
                   LAUNCHERS_HELPER_DIR=str(self.helpers), LAUNCHERS_WINE32=str(self.wine))
        command = [str(self.scripts / "install-deps.sh"), *args]
        if user:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                       *command]
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
        calls = self.log.read_text() if self.log.exists() else ""
        return result.returncode, result.stdout + result.stderr, calls


def check(name, problems):
    print("%s %s" % ("FAIL" if problems else "ok  ", name))
    for problem in problems:
        print("     " + problem)
    return not problems


def main():
    passed = True
    with tempfile.TemporaryDirectory() as scratch:
        Path(scratch).chmod(0o755)  # one case runs as another user
        def machine(name):
            return Machine(Path(scratch) / name)

        # The kernel runs the probe itself: nothing to register, nothing written.
        m = machine("native")
        before = snapshot(m.binfmt)
        status, output, calls = m.run("native")
        passed &= check("native: nothing registered", [p for p in [
            status != 0 and "status %d: %s" % (status, output),
            snapshot(m.binfmt) != before and "binfmt_misc written",
            m.helpers.exists() and "helper folder made",
            calls and "calls: " + calls] if p])

        # The kernel runs it itself, and a handler of ours from an earlier run is in the way.
        m = machine("native-ours")
        m.register_ours()
        status, output, calls = m.run("native")
        passed &= check("native: our earlier handler removed", [p for p in [
            status != 0 and "status %d: %s" % (status, output),
            (m.binfmt / "launchers-i386").read_text() != "-1\n" and "handler not removed",
            m.helpers.exists() and "helper folder left",
            "removed the binfmt_misc handler" not in output and "not said: " + output] if p])

        # The kernel has no loader for it: the emulator is set up and said so.
        m = machine("cannot-run")
        status, output, calls = m.run("cannot-run")
        register = (m.binfmt / "register").read_text()
        passed &= check("no loader: the emulator registered", [p for p in [
            status != 0 and "status %d: %s" % (status, output),
            not register.startswith(":launchers-i386:M::\\x7fELF\\x01\\x01\\x01")
            and "registered %r" % register,
            not register.rstrip().endswith("%s:PF" % (m.helpers / "run-i386"))
            and "interpreter %r" % register,
            not (m.helpers / "libnoreplace.so").exists() and "library not installed",
            "This kernel cannot run 32-bit" not in output and "not said: " + output] if p])

        # The same, with everything already in place, run by a user who is not root: quiet,
        # nothing written, no sudo.
        m = machine("in-place")
        m.register_ours()
        before = snapshot(m.binfmt, m.helpers)
        status, output, calls = m.run("cannot-run", user=NOBODY if os.getuid() == 0 else None)
        passed &= check("no loader, all in place, not root: nothing changed", [p for p in [
            status != 0 and "status %d: %s" % (status, output),
            output and "output: " + output,
            snapshot(m.binfmt, m.helpers) != before and "binfmt_misc or helpers written",
            calls and "calls: " + calls] if p])

        # binfmt_misc not mounted here (a chroot), our handler registered machine-wide: once
        # mounted, it is seen in place, and not registered again.
        m = machine("unmounted")
        m.register_ours()
        mounted = m.root / "mounted"
        m.binfmt.rename(mounted)
        m.binfmt.mkdir()
        fake(m.bin, "mount", '#!/bin/sh\necho "mount $*" >>%s\ncp -p %s/* %s/\n'
             % (m.log, mounted, m.binfmt))
        status, output, calls = m.run("cannot-run")
        passed &= check("no loader, binfmt_misc not mounted, ours registered: mounted only", [
            p for p in [
                status != 0 and "status %d: %s" % (status, output),
                calls != "mount -t binfmt_misc binfmt_misc %s\n" % m.binfmt and "calls: " + calls,
                (m.binfmt / "register").read_text() and "registered again",
                "launchers-i386" not in os.listdir(m.binfmt) and "handler gone",
                "mounted binfmt_misc" not in output and "not said: " + output] if p])

        # Anything else is an error, never a reason to register.
        for probe, expected in [
                ("not-executable", "could not be started"),
                ("emulated", "something other than the kernel ran it")]:
            m = machine(probe)
            before = snapshot(m.binfmt)
            status, output, calls = m.run(probe)
            passed &= check("%s: status 3, nothing registered" % probe, [p for p in [
                status != 3 and "status %d: %s" % (status, output),
                expected not in output and "message: " + output,
                snapshot(m.binfmt) != before and "binfmt_misc written",
                m.helpers.exists() and "helper folder made"] if p])

        # A handler that takes every ELF file: the probe cannot reach the kernel's loader.
        m = machine("taken")
        (m.binfmt / "everything").write_text(
            "enabled\ninterpreter /bin/false\nflags: \noffset 0\nmagic 7f454c46\n")
        status, output, calls = m.run("cannot-run")
        passed &= check("every copy taken by a handler: status 3", [p for p in [
            status != 3 and "status %d: %s" % (status, output),
            "binfmt_misc handler everything" not in output and "message: " + output] if p])

        for args in (["--remove-emulators"], ["--remove-emulator", "extra"]):
            m = machine("usage" + args[-1])
            status, output, calls = m.run("native", args)
            passed &= check("%s: usage, status 2" % " ".join(args), [p for p in [
                status != 2 and "status %d" % status,
                "usage:" not in output and "output: " + output,
                calls and "calls: " + calls] if p])
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
