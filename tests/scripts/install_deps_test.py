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
# FAKE_FAIL: a package whose install fails; FAKE_PLAN: the plan an install prints before it
# changes anything, as apt's (with --no-remove, a plan that removes a package fails, as
# apt's does). Each call is logged as "CALL ..." on descriptor 3, which the test reads
# together with the script's own messages.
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
if [ "$1" = install ]; then
  printf '%s\n' "Reading package lists..." "$FAKE_PLAN"
  case " $* $FAKE_PLAN" in
  *" --no-remove "*REMOVED*) echo "E: Packages need to be removed but remove is disabled."
                             exit 100 ;;
  esac
  echo "CALL apt-get installed" >&3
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

        # A plan as apt prints it before it changes anything (an i386 install upgrades the
        # amd64 halves of Multi-Arch libraries).
        plan = "\n".join([
            "The following NEW packages will be installed:", "  clang libc6:i386 wine32:i386",
            "The following packages will be upgraded:", "  libc6 libgcc-s1",
            "2 upgraded, 3 newly installed, 0 to remove and 0 not upgraded."])

        def plan_shown(output):
            """Problems unless apt's plan is in the output as apt said it, and the reason for
            upgrades and the undo were said before apt started."""
            started = output.find("CALL apt-get install")
            said = [output.find(text) for text in (
                "one version for both architectures", "Undo: apt-get remove")]
            return [plan not in output and "apt's plan not shown:\n" + output,
                    not -1 < min(said) < max(said) < started
                    and "upgrades and undo not said before apt-get install:\n" + output]

        missing = ["clang", "wine32:i386", "qemu-user"]
        m = machine(installed=[p for p in ALL if p not in missing], plan=plan)
        status, output = m.run()
        passed &= check("missing packages: said, then installed, apt's plan shown", [
            status != 0 and "status %d: %s" % (status, output),
            said_before(output, "Debian packages missing here: clang wine32:i386 qemu-user",
                        "apt-get update"),
            said_before(output, "CALL apt-get update", "apt-get install"),
            *plan_shown(output),
            "CALL apt-get install -y -q --no-install-recommends --no-remove "
            "-o DPkg::Lock::Timeout=600 clang wine32:i386 qemu-user\n" not in output
            and "not installed as planned: " + output,
            # the packages that register QEMU's handlers for the whole machine
            ("qemu-user-static" in output or "qemu-user-binfmt" in output)
            and "QEMU's machine-wide handlers asked for: " + output])

        m = machine(installed=[p for p in ALL if p != "git"],
                    plan="The following NEW packages will be installed:\n  git")
        status, output = m.run()
        passed &= check("no 32-bit Wine missing: no reason for upgrades said", [
            status != 0 and "status %d: %s" % (status, output),
            "CALL apt-get installed" not in output and "not installed: " + output,
            "Multi-Arch" in output and "upgrades said: " + output])

        m = machine(installed=[p for p in ALL if p != "wine32:i386"], archs="", plan=plan)
        status, output = m.run()
        passed &= check("no i386 architecture: said first, added, then installed", [
            status != 0 and "status %d: %s" % (status, output),
            said_before(output, "Adding the i386 architecture", "dpkg --add-architecture i386"),
            said_before(output, "CALL dpkg --add-architecture i386", "apt-get update"),
            *plan_shown(output),
            m.archs.read_text().split() != ["i386"] and "architectures: " + m.archs.read_text()])

        # Not installable, or only by removing a package: nothing installed, and an
        # architecture this run added is taken away again (one that was there stays).
        removal = plan + "\nThe following packages will be REMOVED:\n  wine64"
        for name, archs, options, why in [
                ("32-bit Wine not installable", "", dict(fail="wine32:i386"),
                 "Unable to locate package wine32:i386"),
                ("32-bit Wine not installable, i386 there before", "i386",
                 dict(fail="wine32:i386"), "Unable to locate package wine32:i386"),
                ("only by removing a package", "", dict(plan=removal),
                 "will be REMOVED:\n  wine64\nE: Packages need to be removed")]:
            m = machine(installed=[p for p in ALL if p != "wine32:i386"], archs=archs,
                        **options)
            status, output = m.run()
            passed &= check("%s: nothing installed, the architecture as before" % name, [
                status != 1 and "status %d: %s" % (status, output),
                why not in output and "reason not said: " + output,
                "CALL apt-get installed" in output and "installed: " + output,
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
