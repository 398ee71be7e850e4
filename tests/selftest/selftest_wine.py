#!/usr/bin/env python3
"""The self-test run as a user runs it, in a Wine prefix where nothing else has been placed.

    selftest_wine.py unpack CMAKE BUILD_DIR ZIP FOLDER
        builds the packages (the package target) and unpacks the self-test ZIP's top folder
        as FOLDER (anew), as a user unpacks it
    wine.py run --template T --state S [--need-32bit] -- selftest_wine.py run FOLDER \\
        [--windows win95] [--replace FILE] [--expect-failure CHECK]
        copies FOLDER into the prefix (with FILE put in place of the file of its name: a
        launcher with a planted fault), runs selftest.exe from there and checks that it passes
        (or, with --expect-failure, that it fails and names CHECK, "GROUP: NAME") and that the
        prefix outside the copied folder is the same afterwards: its files and its registry

With --windows win95, Wine reports the Windows 95 family to the self-test and the launchers
(the AppDefaults value of each program name, set before the "before" picture is taken).
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

# The unpacked package in the prefix, in a folder whose name holds a blank and a byte of 0x80
# and above, as a user's folder may: the self-test must not depend on either.
FOLDER_NAME = "launchers self-test \u00e9"
TIMEOUT = 600  # seconds for the whole self-test: about a minute under the emulator


def unpack(cmake, build_dir, zip_name, folder):
    subprocess.run([cmake, "--build", build_dir, "--target", "package"],
                   stdout=subprocess.DEVNULL, check=True)
    folder = Path(folder)
    if folder.exists():
        shutil.rmtree(folder)
    top = Path(zip_name).stem + "/"
    with zipfile.ZipFile(Path(build_dir) / zip_name) as package:
        for entry in package.infolist():
            if not entry.filename.startswith(top):
                raise SystemExit("%s: %s lies outside %s" % (zip_name, entry.filename, top))
            path = folder / entry.filename[len(top):]
            if entry.is_dir():
                path.mkdir(parents=True, exist_ok=True)
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(package.read(entry))


def wine(args, timeout=300, **options):
    return subprocess.run([os.environ["WINE"], *args], stdin=subprocess.DEVNULL,
                          timeout=timeout, **options)


def files_picture(prefix, left_out):
    """Every file, folder and link under the prefix but left_out: kind, size and content."""
    picture = {}
    for root, folders, files in os.walk(prefix):
        root = Path(root)
        folders[:] = [f for f in folders if root / f != left_out]
        for name in folders + files:
            path = root / name
            relative = str(path.relative_to(prefix))
            if path.is_symlink():
                picture[relative] = "link " + os.readlink(path)
            elif path.is_dir():
                picture[relative] = "folder"
            elif name not in ("system.reg", "user.reg", "userdef.reg"):  # the registry: below
                picture[relative] = "file " + hashlib.sha256(path.read_bytes()).hexdigest()
    return picture


def registry_picture(scratch):
    """The registry's keys and values, as reg export writes them (no times of change)."""
    picture = {}
    for hive in ("HKEY_LOCAL_MACHINE", "HKEY_USERS"):
        out = scratch / (hive + ".reg")
        wine(["reg", "export", hive, str(out), "/y"], stdout=subprocess.DEVNULL,
             stderr=subprocess.DEVNULL, check=True)
        picture[hive] = out.read_bytes().decode("utf-16", errors="replace").splitlines()
        out.unlink()
    return picture


def differences(before, after):
    lines = []
    for name in sorted(set(before) | set(after)):
        if before.get(name) != after.get(name):
            lines.append("  %s: %s -> %s" % (name, before.get(name), after.get(name)))
    return lines


def registry_differences(before, after):
    lines = []
    for hive in before:
        old, new = set(before[hive]), set(after[hive])
        lines += ["  %s: gone: %s" % (hive, line) for line in sorted(old - new)]
        lines += ["  %s: new: %s" % (hive, line) for line in sorted(new - old)]
    return lines


def package_programs(package):
    """The self-test's name, the launchers' and those of the copies the cases make of them
    (runsys95.exe, say). Not the test child's: it stands in for a shell, and is no part of
    what is checked (a crashing child in Wine's Windows 95 mode ends with status 0)."""
    names = {"selftest.exe", "runvia.exe", "runsys.exe"}
    for line in (package / "selftest-cases.txt").read_text().splitlines():
        key, _, value = line.partition(" ")
        path, _, kind = value.partition(" ")
        if key == "file" and kind in ("runvia", "runsys"):
            names.add(bytes.fromhex(path).rsplit(b"\\", 1)[-1].decode("cp1252"))
    return sorted(names)


def run(package, windows, replace, expect_failure):
    prefix = Path(os.environ["WINEPREFIX"])
    state = Path(os.environ["LAUNCHERS_WINE_STATE"])
    scratch = state / "selftest-pictures"
    scratch.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    for program in package_programs(Path(package)) if windows else []:
        wine(["reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\" + program, "/v", "Version",
              "/d", windows, "/f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
             check=True)
    folder = prefix / "drive_c" / FOLDER_NAME
    shutil.copytree(package, folder)
    for name in replace:
        shutil.copy(name, folder / Path(name).name)
    files_before, registry_before = files_picture(prefix, folder), registry_picture(scratch)
    print("(pictures taken in %.1f s)" % (time.monotonic() - started))

    started = time.monotonic()
    result = wine(["C:\\%s\\selftest.exe" % FOLDER_NAME], cwd=folder, stdout=subprocess.PIPE,
                  stderr=subprocess.PIPE, timeout=TIMEOUT)
    took = time.monotonic() - started
    output = result.stdout.decode("cp1252", errors="replace")
    print(output, end="")

    problems = []
    report = folder / "selftest-report.txt"
    if not report.exists() or report.read_bytes() != result.stdout:
        problems.append("selftest-report.txt is not what the console showed")
    shipped = {p.name for p in Path(package).iterdir()}
    left = sorted(p.name for p in folder.iterdir()
                  if p.name not in {*shipped, "selftest-report.txt"})
    if left:
        problems.append("left in its folder: %s" % ", ".join(left))
    lines = output.splitlines()
    if not lines or not lines[-1].endswith(" skipped"):
        problems.append("no summary line at the end")
    if expect_failure is None:
        if result.returncode != 0:
            problems.append("exit status %d, expected 0" % result.returncode)
    else:
        if result.returncode == 0:
            problems.append("exit status 0, expected a failure")
        if not any(line.startswith("FAIL " + expect_failure) for line in lines):
            problems.append("no FAIL line for %s" % expect_failure)

    changed = differences(files_before, files_picture(prefix, folder))
    changed += registry_differences(registry_before, registry_picture(scratch))
    if changed:
        problems.append("the prefix changed outside the self-test's folder:\n" + "\n".join(changed))
    if result.stderr.strip():
        print(result.stderr.decode(errors="replace"), file=sys.stderr)
    print("(the self-test took %.1f s)" % took)
    for problem in problems:
        print("selftest_wine.py: " + problem)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("unpack")
    for name in ("cmake", "build_dir", "zip", "folder"):
        make.add_argument(name)
    check = commands.add_parser("run")
    check.add_argument("package")
    check.add_argument("--windows", help="the Windows version Wine reports, e.g. win95")
    check.add_argument("--replace", action="append", default=[], metavar="FILE",
                       help="put FILE in place of the package's file of that name")
    check.add_argument("--expect-failure", metavar="CHECK",
                       help="the self-test must fail and name this check (GROUP: NAME)")
    options = parser.parse_args()
    if options.command == "unpack":
        unpack(options.cmake, options.build_dir, options.zip, options.folder)
        return 0
    return run(options.package, options.windows, options.replace, options.expect_failure)


if __name__ == "__main__":
    sys.exit(main())
