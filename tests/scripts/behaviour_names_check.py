#!/usr/bin/env python3
"""behaviour_names_check.py SOURCE_DIR: every test that docs/behaviour.md names exists, so
that renaming or removing a test that pins a promise fails the suite instead of leaving the
promise unpinned.

The document names tests in backquotes, three ways:
- unit tests by their GoogleTest names, Suite.Name or Suite.* (the suites of runvia's tests
  begin with Runvia and live in tests/unit/runvia_*.cpp, runsys's likewise). They are read
  from the TEST, TEST_F and TEST_P lines of those sources.
- groups of the end-to-end table (tests/e2e/cases.py, both widths) by their names there,
  runvia.exit say, or cross.
- ctest names of the Windows builds: the names that add_test() gives in the CMake files
  under tests/, with ${var} taken over the literal list of the foreach() around it. A
  trailing .* stands for any test of that prefix.
Every name is read from the sources that define it, so the check needs no build of any
preset."""

import re
import sys
from pathlib import Path

from checks import check

UNIT_NAME = re.compile(r"^(Runvia|Runsys)\w*\.(\w+|\*)$")
CTEST_NAME = re.compile(r"^(wine|486|pe|isa|version|package|fuzz|scripts)\.[\w.*-]+$")
GROUP_NAME = re.compile(r"^(runvia|runsys)\.[a-z][a-z0-9-]*$|^cross$")
GTEST_LINE = re.compile(r"^\s*TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)


def named_tests(document):
    """The backquoted texts of the document that have the form of a test name."""
    names = []
    for text in re.findall(r"`([^`\n]+)`", document):
        if UNIT_NAME.match(text) or CTEST_NAME.match(text) or GROUP_NAME.match(text):
            names.append(text)
    return list(dict.fromkeys(names))


def unit_tests(source_dir):
    """Suite.Name of every GoogleTest test, each suite checked against its program's files."""
    tests = set()
    for path in sorted((source_dir / "tests" / "unit").glob("*.cpp")):
        program = path.name.split("_")[0].capitalize()
        for suite, name in GTEST_LINE.findall(path.read_text(encoding="utf-8")):
            if suite.startswith(program):
                tests.add("%s.%s" % (suite, name))
    return tests


def end_to_end_groups(source_dir):
    sys.path.insert(0, str(source_dir / "tests" / "e2e"))
    from cases import make_cases  # noqa: E402

    return {case.group for width in (4, 8) for case in make_cases(width, 12 - width)}


def cmake_tests(source_dir):
    """The names add_test() gives, with the variables of literal foreach() lists expanded. A
    name with any other variable is left out."""
    names = set()
    for path in sorted((source_dir / "tests").rglob("CMakeLists.txt")):
        loops = []  # (variable, values) of the foreach() blocks around the current line
        for line in path.read_text(encoding="utf-8").splitlines():
            line = line.split("#", 1)[0].strip()
            loop = re.match(r"foreach\((\w+)\s+([^)]*)\)", line)
            if loop:
                values = loop.group(2).split()
                literal = values and all(re.fullmatch(r"[\w.-]+", v) for v in values)
                loops.append((loop.group(1), values if literal and values[0] != "IN" else None))
                continue
            if line.startswith("endforeach"):
                loops.pop()
                continue
            test = re.match(r"add_test\(NAME\s+(\S+)", line)
            if not test:
                continue
            expanded = [test.group(1)]
            values_of = {var: values for var, values in loops if values is not None}
            for var, values in values_of.items():
                marker = "${%s}" % var
                if any(marker in name for name in expanded):
                    expanded = [name.replace(marker, value) for name in expanded
                                for value in values]
            names.update(name for name in expanded if "${" not in name)
    return names


def main():
    source_dir = Path(sys.argv[1])
    document = (source_dir / "docs" / "behaviour.md").read_text(encoding="utf-8")
    named = named_tests(document)
    existing = unit_tests(source_dir) | cmake_tests(source_dir) | end_to_end_groups(source_dir)

    def exists(name):
        if name.endswith(".*"):
            return any(test.startswith(name[:-1]) for test in existing)
        return name in existing

    problems = ["no such test: %s" % name for name in named if not exists(name)]
    if len(named) < 20:
        problems.append("only %d test names found in docs/behaviour.md" % len(named))
    return 0 if check("docs/behaviour.md names %d tests" % len(named), problems) else 1


if __name__ == "__main__":
    sys.exit(main())
