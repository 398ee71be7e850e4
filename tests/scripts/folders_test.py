#!/usr/bin/env python3
"""folders_test.py: the rules by which tests/wine/wine.py fills and removes folders. A
folder is removed only when it carries the marker that wine.py writes into folders it
makes, is compared by its physical path, and is never removed while it is or holds a mount
point. Each case runs in scratch folders; the mount cases in a user and mount namespace of
their own, so nothing reaches the machine. Prints one line per case; status 1 if any failed."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

WINE_PY = Path(__file__).resolve().parents[1] / "wine" / "wine.py"
sys.path.insert(0, str(WINE_PY.parent))
import wine  # noqa: E402

failures = 0


def check(name, problems):
    global failures
    print("%s %s" % ("FAIL" if problems else "ok  ", name))
    for problem in problems:
        print("     " + problem)
    failures += bool(problems)


def someone_elses(folder):
    """A folder with a file in it, as a user's own folder would be."""
    folder.mkdir(parents=True)
    (folder / "precious.txt").write_text("keep me\n")
    return folder


def refused_by_wine_py(arguments, env=None):
    """Runs wine.py; problems unless it was refused (status 2, with a message)."""
    result = subprocess.run([sys.executable, str(WINE_PY), *arguments], capture_output=True,
                            text=True, timeout=60, env={**os.environ, **(env or {})})
    if result.returncode != 2 or "not made by these scripts" not in result.stderr:
        return ["wine.py %s: status %d, %r" % (" ".join(arguments), result.returncode,
                                               result.stderr[-300:])]
    return []


def intact(folder):
    precious = folder / "precious.txt"
    return [] if precious.is_file() and precious.read_text() == "keep me\n" else [
        "%s lost its file" % folder]


def removal_refused(folder):
    try:
        wine.remove_ours(folder, "run")
    except wine.Refused:
        return []
    return ["%s was removed" % folder]


def cases_outside(scratch):
    # A template or state named by variable or argument: refused before anything runs.
    template = someone_elses(scratch / "an-existing-prefix")
    check("template argument naming a folder not ours",
          refused_by_wine_py(["template", "--template", str(template)]) + intact(template))
    check("LAUNCHERS_WINE_TEMPLATE naming a folder not ours",
          refused_by_wine_py(["template"], {"LAUNCHERS_WINE_TEMPLATE": str(template)})
          + intact(template))
    state = someone_elses(scratch / "some-state")
    check("run state naming a folder not ours",
          refused_by_wine_py(["run", "--template", str(scratch / "t"), "--state", str(state),
                              "--", "true"]) + intact(state))
    # The template is ours too, but no run's folder: named as a run's state through a
    # symbolic link, it is refused.
    template = wine.make_ours(scratch / "template", "template")
    (template / "system.reg").write_text("keep me\n")
    (scratch / "alias").symlink_to(template)
    check("run state naming the template through a link",
          refused_by_wine_py(["run", "--template", str(scratch / "t"), "--state",
                              str(scratch / "alias"), "--", "true"])
          + ([] if (template / "system.reg").exists() else ["the template lost its file"]))

    # A folder of ours holding a link to someone else's: the link goes, never what it names.
    ours = wine.make_ours(scratch / "ours", "run")
    outside = someone_elses(scratch / "elsewhere")
    (ours / "link").symlink_to(outside)
    (ours / "sub").mkdir()
    (ours / "sub" / "link").symlink_to(outside / "precious.txt")
    wine.remove_ours(ours, "run")
    check("a folder of ours removed, its links not followed",
          (["still there"] if ours.exists() else []) + intact(outside))

    fake = someone_elses(scratch / "fake-marker")
    (fake / wine.MARKER).symlink_to(outside / "precious.txt")
    check("a marker that is a link does not count", removal_refused(fake) + intact(fake))
    check("a folder without the marker is not removed",
          removal_refused(someone_elses(scratch / "no-marker")) + intact(fake))


def case_moved_emulator(scratch):
    """The emulator's files built in one folder and the folder moved (a checkout moved,
    say): asked for again there, the wrapper preloads the library of its new place."""
    first, moved = scratch / "emulator", scratch / "moved-emulator"
    wrapper, why_not = wine.emulator_files(first)
    if wrapper is None:
        print("skip the emulator's files after a move: %s" % why_not)
        return
    first.rename(moved)
    wrapper, why_not = wine.emulator_files(moved)
    text = wrapper.read_text() if wrapper else ""
    check("the emulator's files after their folder moved", [] if str(
        moved / "libnoreplace.so") in text and str(first) + "/" not in text else [
        "the wrapper: %r (%s)" % (text[-200:], why_not)])


def mount(*arguments):
    subprocess.run(["mount", *arguments], check=True)


def cases_in_namespace(scratch):
    """Run as root of a user and mount namespace: the mounts are the namespace's own."""
    real = scratch / "real-build"
    real.mkdir()
    build = scratch / "build"
    build.symlink_to(real)  # build/ on a bigger disk, say
    ours = wine.make_ours(build / "state", "run")
    bound = someone_elses(scratch / "bound")
    (ours / "prefix").mkdir()
    mount("--bind", bound, ours / "prefix")
    check("a folder of ours holding a mount point, named through a symlinked build/",
          removal_refused(build / "state") + intact(ours / "prefix") + intact(bound))
    mount("-t", "tmpfs", "tmpfs", build / "state")
    check("a folder of ours that is a mount point", removal_refused(build / "state"))
    for point in (real / "state", real / "state" / "prefix"):  # before the scratch goes
        subprocess.run(["umount", "-l", point], check=True)

    # A disk that fills up between a folder and its marker: no folder is left behind,
    # least of all one with an empty marker that every later run would refuse.
    full = scratch / "full"
    full.mkdir()
    mount("-t", "tmpfs", "-o", "size=16k", "tmpfs", full)
    try:
        with open(full / "filler", "wb") as filler:
            filler.write(b"x" * 65536)
    except OSError:
        pass
    try:
        wine.make_ours(full / "state", "run")
        problems = ["made without a word"]
    except wine.Refused:
        problems = []
    except OSError as error:
        problems = ["not refused but: %s" % error]
    check("a disk full before the marker: refused, no folder left",
          problems + (["%s is left" % (full / "state")] if (full / "state").exists() else []))
    subprocess.run(["umount", "-l", full], check=True)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(os.path.realpath(scratch))
        if sys.argv[1:] == ["--in-namespace"]:
            cases_in_namespace(scratch)
        else:
            cases_outside(scratch)
            case_moved_emulator(scratch)
            result = subprocess.run(["unshare", "--user", "--map-root-user", "--mount",
                                     "--propagation", "private", sys.executable, __file__,
                                     "--in-namespace"], capture_output=True, text=True,
                                    timeout=60)
            print(result.stdout + result.stderr, end="")
            if result.returncode != 0 or "ok  " not in result.stdout:
                check("the cases in a namespace of their own ran", ["they did not"])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
