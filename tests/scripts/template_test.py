#!/usr/bin/env python3
"""template_test.py: the Wine prefix template's guard (tests/wine/prefix.py), on a small
template of the test's own, without Wine: a prefix's shared files are hard links to
read-only files; damage() finds a write through such a link, a copy that keeps the old
file times, a file made writable and a file added; prefix.py refuses a prefix that is,
holds or lies inside the template. Prints one line per case; exit status 1 if any failed."""

import subprocess
import sys
import tempfile
from pathlib import Path

WINE_TESTS = Path(__file__).resolve().parents[1] / "wine"
sys.path.insert(0, str(WINE_TESTS))
import prefix  # noqa: E402

SYSTEM32 = "drive_c/windows/system32"


def make_template(root):
    """A template as prefix-template.sh leaves one: shared files listed and read-only."""
    files = {SYSTEM32 + "/kernel32.dll": b"kernel32 " * 100,
             SYSTEM32 + "/user32.dll": b"user32 " * 100,
             "drive_c/windows/winsxs/manifests/a.manifest": b"<assembly/>",
             "drive_c/users/Public/notes.txt": b"copied, not shared",
             "system.reg": b"WINE REGISTRY Version 2\n"}
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    shared = sorted(name for name in files if prefix.shared(name))
    listing = subprocess.run(["sha256sum", *shared], cwd=root, capture_output=True, text=True,
                             check=True).stdout
    (root / ".shared-files").write_text(listing)
    for name in shared:
        (root / name).chmod(0o444)
    (root / ".made-by").write_text("wine-test\n")


def check(name, problems):
    print("%s %s" % ("FAIL" if problems else "ok  ", name))
    for problem in problems:
        print("     " + str(problem))
    return not problems


def main():
    passed = True
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)

        def fresh(name):
            template = scratch / name / "template"
            template.mkdir(parents=True)
            make_template(template)
            return template

        template = fresh("whole")
        prefix.copy_prefix(template, scratch / "whole" / "prefix")
        linked = scratch / "whole" / "prefix" / SYSTEM32 / "user32.dll"
        passed &= check("a whole template and a prefix linked to it", [p for p in [
            prefix.damage(template),
            linked.stat().st_ino != (template / SYSTEM32 / "user32.dll").stat().st_ino
            and "user32.dll is not a link",
            linked.stat().st_mode & 0o222 and "the linked file is writable",
            (scratch / "whole" / "prefix" / "system.reg").stat().st_nlink != 1
            and "system.reg is shared"] if p])

        # Writes through a prefix's link, as root can make them: each must be found.
        def through_link(name, damage_it, expected):
            template = fresh(name)
            made = scratch / name / "prefix"
            prefix.copy_prefix(template, made)
            damage_it(made)
            found = prefix.damage(template)
            return check(name, [] if expected in found else ["found %s, expected %r"
                                                             % (found, expected)])

        def write(made):
            with open(made / SYSTEM32 / "user32.dll", "r+b") as file:
                file.write(b"X")

        def copy_keeping_times(made):
            subprocess.run(["cp", "--preserve=timestamps", str(made / SYSTEM32 / "kernel32.dll"),
                            str(made / SYSTEM32 / "user32.dll")], check=True)

        passed &= through_link("written through a link", write,
                               "changed: %s/user32.dll" % SYSTEM32)
        passed &= through_link("copied over through a link, times kept", copy_keeping_times,
                               "changed: %s/user32.dll" % SYSTEM32)
        passed &= through_link("made writable", lambda made: (
            made / SYSTEM32 / "kernel32.dll").chmod(0o644), "writable: %s/kernel32.dll"
            % SYSTEM32)
        passed &= through_link("a file added in the template", lambda made: (
            scratch / "a file added in the template" / "template" / SYSTEM32 / "new.dll"
        ).write_bytes(b"new"), "added: %s/new.dll" % SYSTEM32)
        passed &= through_link("a file removed from the template", lambda made: (
            scratch / "a file removed from the template" / "template" / SYSTEM32
            / "kernel32.dll").unlink(), "missing: %s/kernel32.dll" % SYSTEM32)
        template = fresh("unlisted")
        (template / ".shared-files").unlink()
        passed &= check("a template without its listing", [] if prefix.damage(template) ==
                        ["no .shared-files"] else [prefix.damage(template)])

        # A prefix that would be, hold or lie inside the template: refused, template kept.
        template = fresh("overlap")
        for name, target in [("the template itself", template),
                             ("inside the template", template / "drive_c" / "inner"),
                             ("holding the template", template.parent),
                             ("the template by another path", template / ".." / "template")]:
            result = subprocess.run([sys.executable, str(WINE_TESTS / "prefix.py"),
                                     str(template), str(target)], capture_output=True, text=True)
            passed &= check("prefix.py refuses a prefix %s" % name, [p for p in [
                result.returncode == 0 and "accepted",
                "would be, hold or lie inside the template" not in result.stderr
                and "message: %r" % result.stderr,
                prefix.damage(template) and "template damaged: %s" % prefix.damage(template),
                not (template / ".made-by").exists() and "template removed"] if p])
        try:
            prefix.copy_prefix(template, template / "inner")
            passed &= check("copy_prefix refuses a prefix inside the template", ["accepted"])
        except ValueError:
            passed &= check("copy_prefix refuses a prefix inside the template", [])
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
