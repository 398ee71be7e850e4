#!/usr/bin/env python3
"""buildinfo_test.py CMAKE COMPILER LINKER STRIP_NONDETERMINISM

Runs cmake/buildinfo.cmake on small source folders of its own and checks the commit each
BUILDINFO.txt names, and that package_check.py accepts each: a git checkout with an
untracked stray file (the commit alone: only tracked files count), the same with a tracked
file changed ("with uncommitted changes"), a folder without git, and a folder without git
that lies inside some other repository (no commit: the other repository's is not ours)."""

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
            print("%s %s" % ("FAIL" if problems else "ok  ", name))
            for problem in problems:
                print("     " + problem)
            failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
