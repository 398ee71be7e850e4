#!/usr/bin/env python3
"""docs_version_check.py SOURCE_DIR VERSION: the documents that name the release's version
name VERSION, the one that project() in the top CMakeLists.txt defines, and no other.

README.md and the Windows users' guides (docs/windows/README.txt; README-ja.txt, in
Shift-JIS) name it in the packages' file names (launchers-VERSION-win32.zip and -win64.zip,
and the self-test's -win32-selftest.zip and -win64-selftest.zip), and each guide in its
title, its first line ("runvia and runsys VERSION"). Each document must name the version;
every package name in it, and a guide's title, must name this one.
The banners' "Version 1.00" is the programs' fixed text and is not looked for."""

import os
import re
import sys

# Document (relative to SOURCE_DIR), its encoding, and whether its first line is a title
# that ends in the version.
DOCUMENTS = [
    ("README.md", "utf-8", False),
    ("docs/windows/README.txt", "ascii", True),
    ("docs/windows/README-ja.txt", "cp932", True),
]
PACKAGE_NAME = re.compile(r"launchers-(\S*?)-win(?:32|64)(?:-selftest)?\.zip")


def problems_in(name, text, version, titled):
    problems = []
    named = 0
    for match in PACKAGE_NAME.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        if match.group(1) != version:
            problems.append("%s:%d: %s names version %r, not %s"
                            % (name, line, match.group(0), match.group(1), version))
        else:
            named += 1
    if titled:
        title = text.split("\n", 1)[0].rstrip("\r")
        words = title.split()
        if not title.startswith("runvia ") or not words or words[-1] != version:
            problems.append("%s:1: title %r does not end in the version %s"
                            % (name, title, version))
        else:
            named += 1
    if not named:
        problems.append("%s does not name the version %s" % (name, version))
    return problems


def main():
    source_dir, version = sys.argv[1:]
    if not re.fullmatch(r"\d+\.\d+", version):
        print("FAIL version %r is not MAJOR.MINOR" % version)
        return 1
    problems = []
    for name, encoding, titled in DOCUMENTS:
        with open(os.path.join(source_dir, name), encoding=encoding, newline="") as document:
            problems += problems_in(name, document.read(), version, titled)
    for problem in problems:
        print("FAIL " + problem)
    if not problems:
        print("%s name version %s" % (", ".join(name for name, _, _ in DOCUMENTS), version))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
