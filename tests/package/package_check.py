#!/usr/bin/env python3
"""package_check.py CMAKE BUILD_DIR SOURCE_DIR RUNVIA_EXE RUNSYS_EXE VERSION [SELFTEST_FILE...]

Builds the packages in BUILD_DIR (with a time zone far from UTC) and checks them as a
Windows user gets them: the release and the self-test ZIP, named for the release's VERSION
and listed in a SHA256SUMS beside them that sha256sum -c accepts. Each holds exactly its
files in one folder named as the ZIP, in a fixed order, with fixed times and modes; the
programs as built; the licence with CR LF; BUILDINFO.txt naming the commit and the tools.
The release holds both programs and the guides as stored, with CR LF line ends, English in
ASCII and Japanese in Shift-JIS, naming all four packages. The self-test ZIP holds the
release's very programs (the same SHA-256), each SELFTEST_FILE as built (among them the
release's checksums of its programs, which must be those of the release ZIP's), and the
self-test's texts as stored, under the same rules as the guides."""

import hashlib
import os
import re
import subprocess
import sys
import time
import zipfile

GUIDES = {"README.txt": "ascii", "README-ja.txt": "cp932"}
SELFTEST_TEXTS = {"SELFTEST.txt": "ascii", "SELFTEST-ja.txt": "cp932"}
PROGRAMS = ["runvia.exe", "runsys.exe"]
RELEASE_SUMS = "release-sha256.txt"  # in the self-test ZIP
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


def stored_text_problems(name, data, encoding, source_dir, needed):
    """A text shipped as docs/windows stores it, under the guides' rules, naming NEEDED."""
    problems = []
    if data != open(os.path.join(source_dir, "docs", "windows", name), "rb").read():
        problems.append("%s differs from docs/windows/%s" % (name, name))
    found, text = text_problems(name, data, encoding, LONGEST_LINE)
    problems += found
    for word in needed:
        if word not in text:
            problems.append("%s does not mention %s" % (name, word))
    return problems


def zip_problems(path, files, source_dir):
    """The ZIP at PATH holds exactly FILES in one folder named as the ZIP, each with the
    package's one time and its mode, among them the licence and BUILDINFO.txt; returns the
    problems and a reader of its members."""
    archive = zipfile.ZipFile(path)
    top = os.path.basename(path)[:-len(".zip")]
    entries = archive.infolist()
    names = [entry.filename for entry in entries]
    expected_names = [top + "/"] + sorted(top + "/" + name for name in files)
    problems = []
    if names != expected_names:
        problems.append("%s: entries %s, expected %s" % (top, names, expected_names))
    times = {entry.date_time for entry in entries}
    wanted_time = expected_time(source_dir)
    if len(times) != 1 or (wanted_time and times != {wanted_time}):
        problems.append("%s: entry times %s, expected %s alone"
                        % (top, sorted(times), wanted_time))
    for entry in entries:
        mode = entry.external_attr >> 16
        if entry.filename.endswith("/"):
            wanted_mode = 0o40755
        elif entry.filename.endswith(".exe"):
            wanted_mode = 0o100755
        else:
            wanted_mode = 0o100644
        if mode != wanted_mode:
            problems.append("%s: mode %o, expected %o" % (entry.filename, mode, wanted_mode))

    def member(name):
        return archive.read(top + "/" + name) if top + "/" + name in names else b""

    licence = member("LICENSE.txt")
    found, _ = text_problems("LICENSE.txt", licence, "ascii")
    found += buildinfo_problems(member("BUILDINFO.txt"), source_dir)
    original = open(os.path.join(source_dir, "LICENSE"), "rb").read()
    if licence != original.replace(b"\n", b"\r\n"):
        found.append("LICENSE.txt is not LICENSE with CR LF line ends")
    problems += ["%s: %s" % (top, problem) for problem in found]
    return problems, member


def main():
    cmake, build_dir, source_dir, runvia_exe, runsys_exe, version = sys.argv[1:7]
    selftest_files = sys.argv[7:]
    # Each build's release and self-test ZIP.
    packages = [("launchers-%s-%s.zip" % (version, architecture),
                 "launchers-%s-%s-selftest.zip" % (version, architecture))
                for architecture in ["win32", "win64"]]
    environment = dict(os.environ, TZ="Asia/Tokyo")
    build = subprocess.run([cmake, "--build", build_dir, "--target", "package"],
                           env=environment, capture_output=True, text=True)
    if build.returncode != 0:
        print(build.stdout + build.stderr)
        print("FAIL the package did not build")
        return 1

    sums = open(os.path.join(build_dir, "SHA256SUMS")).read().splitlines()
    zip_names = sorted(line.split("  ", 1)[1] for line in sums if "  " in line)
    built = [names for names in packages if sorted(names) == zip_names]
    if len(sums) != 2 or not built:
        print("FAIL SHA256SUMS should list one build's release and self-test ZIP, one of %s: %s"
              % (packages, sums))
        return 1
    release_zip, selftest_zip = built[0]
    problems = []
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=build_dir,
                           capture_output=True, text=True)
    if check.returncode != 0:
        problems.append("sha256sum -c SHA256SUMS: " + (check.stdout + check.stderr).strip())

    release_files = PROGRAMS + ["LICENSE.txt", "BUILDINFO.txt"] + list(GUIDES)
    found, release = zip_problems(os.path.join(build_dir, release_zip), release_files,
                                  source_dir)
    problems += found
    for name, exe in zip(PROGRAMS, [runvia_exe, runsys_exe]):
        if release(name) != open(exe, "rb").read():
            problems.append("%s: %s differs from the built %s" % (release_zip, name, exe))
    # The guide tells how to check a download and the programs on one's own PC, names what
    # the package holds, and shows runvia started by a quoted path with a blank, whose name
    # ends at that blank.
    all_packages = [name for names in packages for name in names]
    for name, encoding in GUIDES.items():
        needed = ["certutil -hashfile", "SHA256SUMS", QUOTED_PATH_TRAP, "selftest-report.txt"]
        problems += stored_text_problems(name, release(name), encoding, source_dir,
                                         needed + all_packages + release_files)

    # The self-test ZIP: the release's programs, byte for byte, and what the self-test needs.
    extra_names = [os.path.basename(path) for path in selftest_files]
    selftest_names = (PROGRAMS + ["LICENSE.txt", "BUILDINFO.txt"] + list(SELFTEST_TEXTS) +
                      extra_names)
    found, selftest = zip_problems(os.path.join(build_dir, selftest_zip), selftest_names,
                                   source_dir)
    problems += found
    for name in PROGRAMS:
        hashes = [hashlib.sha256(data(name)).hexdigest() for data in (release, selftest)]
        print("%s: SHA-256 %s in %s, %s in %s"
              % (name, hashes[0], release_zip, hashes[1], selftest_zip))
        if hashes[0] != hashes[1]:
            problems.append("%s in %s is not the release's" % (name, selftest_zip))
    for name, path in zip(extra_names, selftest_files):
        if selftest(name) != open(path, "rb").read():
            problems.append("%s: %s differs from the built %s" % (selftest_zip, name, path))
    # The release's own checksums of its programs, by which the self-test tells them from a
    # swapped or damaged file: as sha256sum writes them, with CR LF.
    sums = "".join("%s  %s\r\n" % (hashlib.sha256(release(name)).hexdigest(), name)
                   for name in PROGRAMS).encode()
    if selftest(RELEASE_SUMS) != sums:
        problems.append("%s: %s does not list the release's programs: %r, expected %r"
                        % (selftest_zip, RELEASE_SUMS, selftest(RELEASE_SUMS), sums))
    for name, encoding in SELFTEST_TEXTS.items():
        needed = PROGRAMS + ["selftest", "selftest-report.txt", "--keep", "--with-interpreter",
                             "C:\\COMMAND.COM", RELEASE_SUMS]
        problems += stored_text_problems(name, selftest(name), encoding, source_dir, needed)

    for name in zip_names:
        print("%s: %d bytes" % (name, os.path.getsize(os.path.join(build_dir, name))))
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
