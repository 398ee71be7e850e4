#!/usr/bin/env python3
"""install_deps_test.py: what scripts/install-deps.sh does to the machine, run with the
system's commands replaced: dpkg-query, dpkg, apt-get and sudo are fakes that log their calls
(into the script's own output, so that the order of words and deeds shows). Nothing on the
machine is touched. Prints one line per case and exits with 1 if any failed."""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from checks import check

CHECKOUT_SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
NOBODY = 65534
ALL = ("cmake ninja-build python3 locales git strip-nondeterminism python3-capstone clang "
       "libclang-rt-dev libgtest-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 "
       "wine32:i386 qemu-user util-linux bubblewrap").split()

# FAKE_INSTALLED: the packages installed; FAKE_ARCHS: dpkg's foreign architectures;
# FAKE_FAIL: a package whose install fails; FAKE_PLAN: what a simulated install (apt-get -s)
# prints, one "Inst ..." or "Remv ..." line per package (with --no-remove, a plan with a
# "Remv" line fails, as apt's does). Each call is logged as "CALL ..." on stderr, which the
# test reads together with the script's own messages.
FAKES = {
    "dpkg-query": r'''#!/bin/sh
if [ "$1" = -W ] && [ "$2" = "-f=\${Status}" ]; then
  case " $FAKE_INSTALLED " in *" $3 "*) echo "install ok installed" ;; esac
else
  for p in $FAKE_INSTALLED; do echo "$p" | grep -q : && echo "$p"; done
fi
''',
    "dpkg": r'''#!/bin/sh
case $1 in
--print-foreign-architectures) for a in $(cat "$FAKE_ARCHS"); do echo "$a"; done ;;
--add-architecture) echo "CALL dpkg $*" >&3; echo "$2" >>"$FAKE_ARCHS" ;;
--remove-architecture) echo "CALL dpkg $*" >&3; : >"$FAKE_ARCHS" ;;
esac
''',
    "apt-get": r'''#!/bin/sh
echo "CALL apt-get $*" >&3
case " $* " in *" $FAKE_FAIL "*) echo "E: Unable to locate package $FAKE_FAIL"; exit 100 ;; esac
if [ "$1" = -s ]; then
  printf '%s\n' "Reading package lists..." "$FAKE_PLAN"
  case " $* $FAKE_PLAN" in
  *" --no-remove "*Remv*) echo "E: Packages need to be removed but remove is disabled."
                          exit 100 ;;
  esac
fi
''',
    "sudo": '#!/bin/sh\necho "CALL sudo $*" >&3\nexec "$@"\n',
}


class Machine:
    def __init__(self, root, installed=ALL, archs="i386", fail="", plan=""):
        self.root = root
        # A copy every user can read: one case runs as another user, and the checkout may
        # lie in a folder only its owner can enter (/root, say).
        self.scripts = root / "scripts"
        shutil.copytree(CHECKOUT_SCRIPTS, self.scripts)
        self.bin = root / "bin"
        self.bin.mkdir()
        for name, text in FAKES.items():
            (self.bin / name).write_text(text)
            (self.bin / name).chmod(0o755)
        self.archs = root / "archs"
        self.archs.write_text(archs)
        self.env = dict(os.environ, PATH="%s:%s" % (self.bin, os.environ["PATH"]),
                        FAKE_INSTALLED=" ".join(installed), FAKE_ARCHS=str(self.archs),
                        FAKE_FAIL=fail, FAKE_PLAN=plan)
        for path in root.rglob("*"):
            path.chmod(path.stat().st_mode | 0o555 if path.is_dir() else 0o777)
        root.chmod(0o755)

    def run(self, *args, user=None):
        env, scripts, fds = self.env, self.scripts, ()
        if user is not None:
            # The scratch may lie where that user cannot enter (the build tree of a checkout
            # in /root, say): the run reaches it through a descriptor, as /proc/self/fd/N,
            # which opens it without passing through the folders above.
            opened = os.open(self.root, os.O_PATH | os.O_DIRECTORY)
            fd = fcntl.fcntl(opened, fcntl.F_DUPFD, 10)  # above the 3 the fakes log on
            os.close(opened)
            through = "/proc/self/fd/%d" % fd
            env = {name: value.replace(str(self.root), through) for name, value in env.items()}
            scripts = Path(through) / "scripts"
            fds = (fd,)
        # The fakes log on descriptor 3: the output too, but never captured by the script.
        command = ["sh", "-c", 'exec "$@" 3>&1', "sh", str(scripts / "install-deps.sh"), *args]
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                       *command]
        try:
            result = subprocess.run(command, env=env, stdout=subprocess.PIPE, pass_fds=fds,
                                    stderr=subprocess.STDOUT, text=True, timeout=120)
        finally:
            for fd in fds:
                os.close(fd)
        return result.returncode, result.stdout



def said_before(output, words, deed):
    """Problems unless WORDS are in OUTPUT, before the call DEED."""
    said, done = output.find(words), output.find("CALL " + deed)
    if said < 0 or done < 0 or said > done:
        return "%r not said before %r:\n%s" % (words, deed, output)
    return None


def main():
    passed = True
    with tempfile.TemporaryDirectory() as scratch:
        Path(scratch).chmod(0o755)
        count = iter(range(100))

        def machine(**options):
            return Machine(Path(scratch) / str(next(count)), **options)

        m = machine()
        status, output = m.run(user=NOBODY if os.getuid() == 0 else None)
        passed &= check("all in place, not root: silent, no call, no sudo",
                        [status != 0 and "status %d" % status, output and "output: " + output])

        # A plan as apt prints it: new packages without an old version, upgrades with one
        # in brackets (an i386 install upgrades the amd64 halves of Multi-Arch libraries).
        plan = "\n".join([
            "Inst libc6 [2.36-9+deb12u4] (2.36-9+deb12u10 Debian:12.15/oldstable [amd64])",
            "Inst libc6:i386 (2.36-9+deb12u10 Debian:12.15/oldstable [i386])",
            "Inst libgcc-s1 [12.2.0-14] (12.2.0-14+deb12u1 Debian:12.15/oldstable [amd64])",
            "Inst wine32:i386 (8.0~repack-4 Debian:12.15/oldstable [i386])",
            "Inst libclang-cpp14 (1:14.0.6-12 Debian:12.15/oldstable [amd64])",
            "Inst clang (1:14.0-55.7~deb12u1 Debian:12.15/oldstable [amd64])",
            "Conf libc6 (2.36-9+deb12u10 Debian:12.15/oldstable [amd64])"])
        upgrades = ["libc6", "libgcc-s1"]
        news = ["libc6:i386", "wine32:i386", "libclang-cpp14", "clang"]

        def listed_after(output, header):
            """The words of the indented lines right after the line that starts with
            HEADER, or None if there is no such line."""
            lines = output.splitlines()
            at = [n for n, line in enumerate(lines) if line.startswith(header)]
            if not at:
                return None
            words = []
            for line in lines[at[0] + 1:]:
                if not line.startswith("  "):
                    break
                words += line.split()
            return words

        def plan_shown(output):
            """Problems unless the plan is said in full before apt installs anything: the
            new packages, the upgrades, the reason for them and the undo."""
            done = output.find("CALL apt-get install")
            said = [output.find(text) for text in (
                "apt will install", "and upgrade", "one version for both architectures",
                "Undo: apt-get remove")]
            if not -1 < min(said) and max(said) < done:
                return "plan not said in full before apt-get install:\n" + output
            listed = (listed_after(output, "apt will install %d new packages:" % len(news)),
                      listed_after(output, "and upgrade %d installed packages" % len(upgrades)))
            return listed != (news, upgrades) and "plan said wrongly %r:\n%s" % (listed, output)

        missing = ["clang", "wine32:i386", "qemu-user"]
        m = machine(installed=[p for p in ALL if p not in missing], plan=plan)
        status, output = m.run()
        passed &= check("missing packages: said, then the simulated plan, then installed", [
            status != 0 and "status %d: %s" % (status, output),
            said_before(output, "Debian packages missing here: clang wine32:i386 qemu-user",
                        "apt-get update"),
            said_before(output, "CALL apt-get update", "apt-get -s install"),
            plan_shown(output),
            "CALL apt-get install -y -q --no-install-recommends --no-remove "
            "-o DPkg::Lock::Timeout=600 clang wine32:i386 qemu-user\n" not in output
            and "not installed as planned: " + output,
            # the packages that register QEMU's handlers for the whole machine
            ("qemu-user-static" in output or "qemu-user-binfmt" in output)
            and "QEMU's machine-wide handlers asked for: " + output])

        m = machine(installed=[p for p in ALL if p != "git"],
                    plan="Inst git (1:2.39.5-0+deb12u2 Debian:12.15/oldstable [amd64])")
        status, output = m.run()
        passed &= check("a plan without upgrades: none said", [
            status != 0 and "status %d: %s" % (status, output),
            "apt will install 1 new packages:\n  git\n" not in output and output,
            "upgrade" in output and "an upgrade said: " + output])

        m = machine(installed=[p for p in ALL if p != "wine32:i386"], archs="", plan=plan)
        status, output = m.run()
        passed &= check("no i386 architecture: said first, added, then the plan, installed", [
            status != 0 and "status %d: %s" % (status, output),
            said_before(output, "Adding the i386 architecture", "dpkg --add-architecture i386"),
            said_before(output, "CALL dpkg --add-architecture i386", "apt-get update"),
            plan_shown(output),
            m.archs.read_text().split() != ["i386"] and "architectures: " + m.archs.read_text()])

        # Not installable, or only by removing a package: nothing installed, and an
        # architecture this run added is taken away again (one that was there stays).
        removal = plan + "\nRemv wine64 [8.0~repack-4]"
        for name, archs, options, why in [
                ("32-bit Wine not installable", "", dict(fail="wine32:i386"),
                 "Unable to locate package wine32:i386"),
                ("32-bit Wine not installable, i386 there before", "i386",
                 dict(fail="wine32:i386"), "Unable to locate package wine32:i386"),
                ("only by removing a package", "", dict(plan=removal),
                 "it would remove these, which this script never does:\n  wine64\n")]:
            m = machine(installed=[p for p in ALL if p != "wine32:i386"], archs=archs,
                        **options)
            status, output = m.run()
            passed &= check("%s: nothing installed, the architecture as before" % name, [
                status != 1 and "status %d: %s" % (status, output),
                why not in output and "reason not said: " + output,
                "CALL apt-get install" in output and "installed: " + output,
                not archs and said_before(output, "Taking the i386 architecture away",
                                          "dpkg --remove-architecture i386"),
                archs and "remove-architecture" in output and "removed: " + output,
                m.archs.read_text().split() != archs.split()
                and "architectures: " + m.archs.read_text()])

        # Any argument (the option an older version had, say): usage, and nothing done.
        for args in (["--remove-emulator"], ["extra", "words"]):
            m = machine()
            status, output = m.run(*args)
            passed &= check("%s: usage, status 2" % " ".join(args), [
                status != 2 and "status %d" % status,
                "usage:" not in output and "output: " + output,
                "CALL" in output and "calls: " + output])
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
