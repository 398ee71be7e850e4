#!/usr/bin/env python3
"""buildinfo_test.py CMAKE COMPILER LINKER STRIP_NONDETERMINISM

Runs cmake/buildinfo.cmake on small source folders of its own and checks the commit each
BUILDINFO.txt names, and that package_check.py accepts each: a git checkout with an
untracked stray file (the commit alone: only tracked files count), the same with a tracked
file changed ("with uncommitted changes"), a folder without git, and a folder without git
that lies inside some other repository (no commit: the other repository's is not ours).
Where dpkg-query runs, each tool's line names the Debian package that installed it, and a
linker that no package installed is named without one."""

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import package_check  # noqa: E402

GIT = ["git", "-c", "user.name=test", "-c", "user.email=test@example.invalid"]


def buildinfo(cmake, tools, source, output):
    compiler, linker, strip = tools
    output.mkdir()
    subprocess.run([cmake, "-DBUILDINFO_SOURCE_DIR=%s" % source,
                    "-DBUILDINFO_BINARY_DIR=%s" % output, "-DBUILDINFO_FOLDER=.",
                    "-DBUILDINFO_TITLE=test",
                    "-DBUILDINFO_PRESET=win32", "-DBUILDINFO_COMPILER=%s" % compiler,
                    "-DBUILDINFO_LINKER=%s" % linker,
                    "-DBUILDINFO_STRIP_NONDETERMINISM=%s" % strip,
                    "-DCMAKE_INSTALL_PREFIX=%s" % output, "-P",
                    str(HERE.parents[1] / "cmake" / "buildinfo.cmake")], check=True)
    data = (output / "BUILDINFO.txt").read_bytes()
    commit = [line.split(":", 1)[1].strip() for line in data.decode().splitlines()
              if line.startswith("Commit:")]
    return data, commit[0] if commit else None


# The package each tool's line names, by the start of its name.
PACKAGES = {"Compiler": "g++-mingw-w64-", "Binutils": "binutils-mingw-w64-",
            "Windows headers": "mingw-w64-", "strip-nondeterminism": "strip-nondeterminism"}


def package_problems(data, unpackaged=()):
    """Each tool's line ends in " [Debian PACKAGE VERSION]", the package the expected one,
    but for the tools in UNPACKAGED, which name none."""
    if not shutil.which("dpkg-query"):
        return []
    problems = []
    fields = dict(line.split(":", 1) for line in data.decode().splitlines() if ":" in line)
    for name, package in PACKAGES.items():
        found = re.search(r" \[Debian (\S+) (\S*\d\S*)\]$", fields[name])
        if name in unpackaged and found:
            problems.append("%s: a package named, none expected: %r" % (name, fields[name]))
        if name not in unpackaged and not (found and found.group(1).startswith(package)):
            problems.append("%s: no package %s... named: %r" % (name, package, fields[name]))
    return problems


def main():
    cmake, *tools = sys.argv[1:]
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        repo = scratch / "repo"
        (repo / "inner").mkdir(parents=True)
        (repo / "tracked.txt").write_text("one\n")
        subprocess.run(["git", "init", "-q", str(repo)], check=True)
        subprocess.run([*GIT, "-C", str(repo), "add", "tracked.txt"], check=True)
        subprocess.run([*GIT, "-C", str(repo), "commit", "-qm", "one"], check=True)
        head = subprocess.run(["git", "-C", str(repo), "rev-parse", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        plain = scratch / "plain"
        plain.mkdir()

        def untracked():
            (repo / "stray.orig").write_text("left over\n")

        def changed():
            (repo / "tracked.txt").write_text("two\n")

        cases = [
            ("git, an untracked stray file", repo, untracked, head),
            ("git, a tracked file changed", repo, changed, head + " with uncommitted changes"),
            ("no git", plain, None, package_check.NO_GIT),
            ("no git, inside another repository", repo / "inner", None, package_check.NO_GIT),
        ]
        for index, (name, source, change, expected) in enumerate(cases):
            if change:
                change()
            data, commit = buildinfo(cmake, tools, source, scratch / ("out%d" % index))
            problems = [] if commit == expected else ["commit %r, expected %r"
                                                      % (commit, expected)]
            problems += package_check.buildinfo_problems(data, str(source))
            problems += package_problems(data)
            print("%s %s" % ("FAIL" if problems else "ok  ", name))
            for problem in problems:
                print("     " + problem)
            failed += bool(problems)

        linker = scratch / "ld"
        linker.write_text("#!/bin/sh\necho 'GNU ld (not from a package) 2.40'\n")
        linker.chmod(0o755)
        data, _ = buildinfo(cmake, (tools[0], linker, tools[2]), plain, scratch / "unpackaged")
        problems = package_problems(data, unpackaged=["Binutils"])
        print("%s a linker no package installed" % ("FAIL" if problems else "ok  "))
        for problem in problems:
            print("     " + problem)
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
