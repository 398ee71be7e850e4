#!/usr/bin/env python3
"""folders_test.py: the rules by which tests/wine/wine.py removes and fills folders. It
writes and removes only under its checkout's build/, compared by physical path (a link
there that leads elsewhere is refused), and never reaches into another file system mounted
inside a run's folder. Each case runs wine.py as copied into a scratch checkout, beside a
folder of someone else's; the mount case in a user and mount namespace of its own. Prints one
line per case; status 1 if any failed."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from checks import check

WINE_PY = Path(__file__).resolve().parents[1] / "wine" / "wine.py"


def someone_elses(folder):
    """A folder with a file in it, as a user's own folder would be."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "precious.txt").write_text("keep me\n")
    return folder


def intact(folder):
    precious = folder / "precious.txt"
    return None if precious.is_file() and precious.read_text() == "keep me\n" else (
        "%s lost its file" % folder)


def refused(result, why):
    """Problems unless wine.py was refused: status 2, saying WHY."""
    if result.returncode != 2 or why not in result.stderr:
        return "status %d, %r" % (result.returncode, result.stderr[-300:])
    return None


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        checkout = Path(scratch) / "checkout"
        (checkout / "tests" / "wine").mkdir(parents=True)
        wine_py = checkout / "tests" / "wine" / "wine.py"
        shutil.copy(WINE_PY, wine_py)
        build = checkout / "build"
        build.mkdir()
        elsewhere = someone_elses(Path(scratch) / "elsewhere")
        (build / "link").symlink_to(elsewhere)

        def wine_py_run(*arguments):
            return subprocess.run([sys.executable, str(wine_py), *arguments, "--", "true"],
                                  capture_output=True, text=True, timeout=60)

        cases = [
            ("a state outside build/", [str(elsewhere)]),
            ("build/ itself as the state", [str(build)]),
            ("a state under build/ that is a link leading out of it", [str(build / "link")]),
            ("a state inside such a link", [str(build / "link" / "state")]),
            ("a relative state that climbs out of build/", ["build/../../elsewhere"]),
            ("--write outside build/", ["--write", str(elsewhere), str(build / "state")]),
        ]
        for name, arguments in cases:
            os.chdir(checkout)
            failures += not check("refused, nothing removed: " + name, [
                refused(wine_py_run(*arguments), "a run's folders lie under"),
                intact(elsewhere), not (build / "link").is_symlink() and "build/link is gone"])

        # A file system mounted inside a run's folder (a bind of the user's own folder, say)
        # is not reached into when the folder is made anew: the run is refused and the
        # mounted folder keeps what it holds.
        state = build / "state-with-a-mount"
        (state / "mounted").mkdir(parents=True)
        inside = (
            'mount -t tmpfs tmpfs "$1/mounted" && echo "keep me" >"$1/mounted/precious.txt" '
            '&& "$2" "$3" "$1" -- true; echo "status $?"; cat "$1/mounted/precious.txt"')
        result = subprocess.run(
            ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", inside, "sh",
             str(state), sys.executable, str(wine_py)], capture_output=True, text=True,
            timeout=60)
        if result.returncode != 0 and "unshare" in result.stderr:
            print("skipped the mount case: no user namespace here (%s)" % result.stderr.strip())
        else:
            failures += not check("refused, nothing removed: a state with a mount point inside", [
                "status 2" not in result.stdout and "wine.py: %r %r" % (result.stdout,
                                                                       result.stderr[-300:]),
                "keep me" not in result.stdout and "the mounted folder lost its file"])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
