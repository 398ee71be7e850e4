#!/usr/bin/env python3
"""package_check.py CMAKE BUILD_DIR SOURCE_DIR RUNVIA_EXE RUNSYS_EXE VERSION

Builds the release package in BUILD_DIR (with a time zone far from UTC) and checks it as a
Windows user gets it: named for the release's VERSION; exactly the programs, both guides,
the licence and BUILDINFO.txt in one folder, in a fixed order, with fixed times and modes;
the programs as built; the guides as stored, with CR LF line ends, English in ASCII and
Japanese in Shift-JIS, naming both packages; the licence with CR LF; BUILDINFO.txt naming
the commit and the tools; and a SHA256SUMS beside the ZIP that sha256sum -c accepts."""

import os
import re
import subprocess
import sys
import time
import zipfile

GUIDES = {"README.txt": "ascii", "README-ja.txt": "cp932"}
LONGEST_LINE = 80  # bytes; Notepad without word wrap should not need scrolling
QUOTED_PATH_TRAP = '"C:\\My Tools\\runvia.exe" dir'


def text_problems(name, data, encoding, longest_line=None):
    problems = []
    if data.replace(b"\r\n", b"").count(b"\n") or data.replace(b"\r\n", b"").count(b"\r"):
        problems.append("%s: a line end other than CR LF" % name)
    if not data.endswith(b"\r\n"):
        problems.append("%s: the last line has no CR LF" % name)
    try:
        text = data.decode(encoding)
    except UnicodeDecodeError as error:
        return problems + ["%s: not %s: %s" % (name, encoding, error)], ""
    if encoding != "ascii" and text.isascii():
        problems.append("%s: plain ASCII, expected %s text" % (name, encoding))
    if encoding != "ascii" and not text.isascii():
        try:  # UTF-8 bytes mostly decode as cp932 too, as nonsense
            data.decode("utf-8")
            problems.append("%s: UTF-8, expected %s" % (name, encoding))
        except UnicodeDecodeError:
            pass
    long_lines = [line for line in data.split(b"\r\n")
                  if longest_line and len(line) > longest_line]
    if long_lines:
        problems.append("%s: %d lines longer than %d bytes"
                        % (name, len(long_lines), longest_line))
    return problems, text


NO_GIT = "unknown (built without git)"


def buildinfo_problems(data, source_dir):
    """BUILDINFO.txt names the commit (or says there was no git) and a version of each tool."""
    problems, text = text_problems("BUILDINFO.txt", data, "ascii")
    fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
    fields = {name.strip(): value.strip() for name, value in fields.items()}
    for name in ["Compiler", "Binutils", "Windows headers", "strip-nondeterminism"]:
        if not re.search(r"\d", fields.get(name, "")):
            problems.append("BUILDINFO.txt: no version in %s: %r" % (name, fields.get(name)))
    commit = fields.get("Commit", "")
    if os.path.exists(os.path.join(source_dir, ".git")):
        head = subprocess.run(["git", "-C", source_dir, "rev-parse", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        if commit not in (head, head + " with uncommitted changes"):
            problems.append("BUILDINFO.txt: commit %r, expected %s" % (commit, head))
    elif commit != NO_GIT:
        problems.append("BUILDINFO.txt: commit %r, expected %r" % (commit, NO_GIT))
    return problems


def expected_time(source_dir):
    """The entry time the package should carry, as a ZIP (DOS) time, or None if unknown."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None and os.path.exists(os.path.join(source_dir, ".git")):
        epoch = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                               capture_output=True, text=True, check=True).stdout.strip()
    if epoch is None:
        return None
    moment = time.gmtime(int(epoch))
    return moment[:5] + (moment.tm_sec // 2 * 2,)


def main():
    cmake, build_dir, source_dir, runvia_exe, runsys_exe, version = sys.argv[1:]
    package_names = ["launchers-%s-win32.zip" % version, "launchers-%s-win64.zip" % version]
    environment = dict(os.environ, TZ="Asia/Tokyo")
    build = subprocess.run([cmake, "--build", build_dir, "--target", "package"],
                           env=environment, capture_output=True, text=True)
    if build.returncode != 0:
        print(build.stdout + build.stderr)
        print("FAIL the package did not build")
        return 1

    sums = open(os.path.join(build_dir, "SHA256SUMS")).read().splitlines()
    zip_names = [line.split("  ", 1)[1] for line in sums if "  " in line]
    if len(zip_names) != 1 or len(sums) != 1:
        print("FAIL SHA256SUMS should list the one ZIP: %s" % sums)
        return 1
    zip_name = zip_names[0]
    top = zip_name[:-len(".zip")]
    problems = []
    if zip_name not in package_names:
        problems.append("package %s, expected one of %s" % (zip_name, package_names))
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=build_dir,
                           capture_output=True, text=True)
    if check.returncode != 0:
        problems.append("sha256sum -c SHA256SUMS: " + (check.stdout + check.stderr).strip())

    archive = zipfile.ZipFile(os.path.join(build_dir, zip_name))
    entries = archive.infolist()
    names = [entry.filename for entry in entries]
    expected_names = sorted(top + "/" + name for name in
                            ["runvia.exe", "runsys.exe", "LICENSE.txt", "BUILDINFO.txt"] +
                            list(GUIDES))
    if names != expected_names:
        problems.append("entries %s, expected %s" % (names, expected_names))
    times = {entry.date_time for entry in entries}
    wanted_time = expected_time(source_dir)
    if len(times) != 1 or (wanted_time and times != {wanted_time}):
        problems.append("entry times %s, expected %s alone" % (sorted(times), wanted_time))
    for entry in entries:
        mode = entry.external_attr >> 16
        wanted_mode = 0o100755 if entry.filename.endswith(".exe") else 0o100644
        if mode != wanted_mode:
            problems.append("%s: mode %o, expected %o" % (entry.filename, mode, wanted_mode))

    def member(name):
        path = top + "/" + name
        return archive.read(path) if path in names else b""

    for name, exe in (("runvia.exe", runvia_exe), ("runsys.exe", runsys_exe)):
        if member(name) != open(exe, "rb").read():
            problems.append("%s differs from the built %s" % (name, exe))

    for name, encoding in GUIDES.items():
        data = member(name)
        if data != open(os.path.join(source_dir, "docs", "windows", name), "rb").read():
            problems.append("%s differs from docs/windows/%s" % (name, name))
        found, text = text_problems(name, data, encoding, LONGEST_LINE)
        problems += found
        # The guide tells how to check a download, names what the package holds, and shows
        # runvia started by a quoted path with a blank, whose name ends at that blank.
        for needed in ["certutil -hashfile", "SHA256SUMS", QUOTED_PATH_TRAP] + package_names + [
                n.split("/", 1)[1] for n in expected_names]:
            if needed not in text:
                problems.append("%s does not mention %s" % (name, needed))

    licence = member("LICENSE.txt")
    found, _ = text_problems("LICENSE.txt", licence, "ascii")
    problems += found
    original = open(os.path.join(source_dir, "LICENSE"), "rb").read()
    if licence != original.replace(b"\n", b"\r\n"):
        problems.append("LICENSE.txt is not LICENSE with CR LF line ends")

    problems += buildinfo_problems(member("BUILDINFO.txt"), source_dir)

    print("%s: %d bytes, %s" % (zip_name, os.path.getsize(os.path.join(build_dir, zip_name)),
                                ", ".join(names)))
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
