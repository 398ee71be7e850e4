"""Which checker runs each row of the case table (cases.py), in each build and Windows family.

    plan.py                         each row and its checkers in each build; status 1 when a
                                    row has none in some build
    plan.py selftest-args WIDTH nt|95
                                    the options of tests/selftest/selftest_wine.py for the
                                    self-test's run in that family, one a line (for CMake)

There are two checkers: tests/wine/e2e.py, and the self-test as it ships (selftest.exe
--with-interpreter, run under Wine by tests/selftest/selftest_wine.py). Both check a row
alike: the exit code's 32 bits, the bytes on standard output and error, each child's record.
(The self-test compares a child's module and directory as file names, letter case aside;
under Wine the module is spelled as on disk whatever the launcher asked for, and the
directory is the launcher's own, so an exact comparison shows nothing more there.)

- The 64-bit build, where a process starts in a tenth of a second, runs every row by both,
  so that each checker is checked against the other.
- The 32-bit build, where a process starts in most of a second (the emulator), runs each row
  once: by the self-test where it can, by e2e.py the rows it cannot run under Wine (the
  crossings, code page 932, rows a live PC skips) and those it checks less well (they say
  so in live=).
- Wine's Windows 95 mode (the 32-bit build only) runs by the self-test the rows whose
  outcome depends on the family: the shell runsys chooses (runsys/shell.cpp, the only code
  that asks for the version), and a few rows that show that the rest still works there.
"""

import sys

from cases import make_cases
from selftest_cases import block

WIDTHS = {"win64": 8, "win32": 4}
CHECKERS = ("e2e", "selftest", "selftest.win95")

# The rows that run in Windows 95 mode: the group of the shell's choice, and these.
WIN95_GROUPS = ("runsys.shell",)
WIN95_FEW = (
    "runvia.banner: no arguments",
    "runvia.cmdline: dir /w",
    "runvia.exit: exit 0xFFFFFFFF",
    "runvia.no-interpreter: a directory",
    "runsys.banner: no arguments",
    "runsys.exit: exit 0x80000000",
    "runsys.command: 497 bytes of arguments",
    "runsys.handles: output to a pipe",
    "runsys.robust: table count negative",
)


def row_name(case):
    return "%s: %s" % (case.group, case.name)


def cases(build):
    width = WIDTHS[build]
    return make_cases(width, 12 - width)


def selftest_runs(case, width, family):
    """Whether the self-test runs the row under Wine, in Windows family "nt" or "95": Wine
    gives it code page 1252, no C:\\COMMAND.COM of the PC's own (--with-interpreter puts the
    test child there), and cmd.exe in the system folder."""
    if case.group == "cross":  # a self-test package holds one build
        return False
    needs = dict(line.partition(" ")[::2] for line in block(case, width)
                 if line.startswith(("skip ", "needs-")))
    return ("skip" not in needs
            and needs.get("needs-cp", "single-byte") == "single-byte"
            and needs.get("needs-family", family) == family
            and needs.get("needs-interpreter") != "yes")


def checkers(case, build):
    """The checkers that run the row in the build, of CHECKERS; none for a crossing in the
    64-bit build (the 32-bit one runs the crossings, with both builds)."""
    width = WIDTHS[build]
    found = []
    if selftest_runs(case, width, "nt"):
        found.append("selftest")
    family_95 = case.group in WIN95_GROUPS or row_name(case) in WIN95_FEW
    if build == "win32" and family_95 and selftest_runs(case, width, "95"):
        found.append("selftest.win95")
    if case.group == "cross" and build == "win64":
        return []
    if build == "win64" or not found:
        found.insert(0, "e2e")
    return found


def rows(build, checker):
    """The rows that checker runs in the build."""
    return [case for case in cases(build) if checker in checkers(case, build)]


def problems():
    """What is wrong with the plan: a row no checker runs in some build, or a row of
    WIN95_FEW that does not exist or does not run in Windows 95 mode."""
    found = []
    for build in WIDTHS:
        found += ["%s: no checker runs %s" % (build, row_name(case))
                  for case in cases(build) if not checkers(case, build)
                  and (case.group, build) != ("cross", "win64")]
    win95 = {row_name(case) for case in rows("win32", "selftest.win95")}
    found += ["not run in Windows 95 mode: %s" % name for name in WIN95_FEW
              if name not in win95]
    return found


def selftest_args(build, family):
    """The self-test's options for its run in the family, and what its report must say: every
    row of the plan passed, and no other (in the 95 family only those rows are named)."""
    checker = "selftest" if family == "nt" else "selftest.win95"
    names = [row_name(case) for case in rows(build, checker)]
    args = ["--with-interpreter"]
    if family == "95":
        args += [word for name in names for word in ("--check", name)]
    args += [word for name in names for word in ("--expect-pass", name)]
    shipped = [case for case in cases(build) if case.group != "cross"]
    skipped = 0 if family == "95" else len(shipped) - len(names)
    args += ["--expect-text", "%d passed, 0 failed, %d skipped" % (len(names), skipped)]
    return args


def listing():
    print("%-24s %-24s %s" % ("win64", "win32", "row"))
    for wide, narrow in zip(cases("win64"), cases("win32")):
        print("%-24s %-24s %s" % (" ".join(checkers(wide, "win64")) or "-",
                                  " ".join(checkers(narrow, "win32")), row_name(wide)))
    for build in WIDTHS:
        print("%s: %d rows; %s" % (build, len(cases(build)), ", ".join(
            "%s %d" % (checker, len(rows(build, checker))) for checker in CHECKERS
            if rows(build, checker))))
    print("(-: a crossing of the two builds, run in win32)")
    for problem in problems():
        print("plan.py: " + problem)
    return 1 if problems() else 0


def main():
    if sys.argv[1:2] == ["selftest-args"] and len(sys.argv) == 4:
        if problems():
            sys.exit("plan.py: " + "\nplan.py: ".join(problems()))
        build = {"8": "win64", "4": "win32"}[sys.argv[2]]
        print("\n".join(selftest_args(build, sys.argv[3])))
        return 0
    if len(sys.argv) > 1:
        sys.exit(__doc__)
    return listing()


if __name__ == "__main__":
    sys.exit(main())
