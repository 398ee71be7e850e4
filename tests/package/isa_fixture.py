#!/usr/bin/python3
"""isa_fixture.py FLOOR EXPECTED COMPILER [FLAGS...]: shows that the instruction-floor check
can fail. Compiles isa_fixture.c with COMPILER and FLAGS (which pick the variant, the
processor and the entry point) into a program in a scratch directory that keeps its symbols,
runs isa_check.py FLOOR on it, and passes only when the check fails with a line that names an
address and matches the regular expression EXPECTED."""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    floor, expected, compiler = sys.argv[1:4]
    flags = sys.argv[4:]
    with tempfile.TemporaryDirectory() as scratch:
        exe = os.path.join(scratch, "fixture.exe")
        subprocess.run([compiler, *flags, os.path.join(HERE, "isa_fixture.c"), "-o", exe],
                       check=True)
        check = subprocess.run([sys.executable, os.path.join(HERE, "isa_check.py"), floor, exe],
                               capture_output=True, text=True)
    print(check.stdout, end="")
    print(check.stderr, end="", file=sys.stderr)
    named = re.compile(r"FAIL 0x[0-9a-f]{8,16}: " + expected)
    if check.returncode != 1 or not any(named.match(line) for line in check.stdout.splitlines()):
        print("FAIL the check (status %d) did not reject the fixture naming /%s/"
              % (check.returncode, expected))
        return 1
    print("the check rejects the fixture, naming /%s/" % expected)
    return 0


if __name__ == "__main__":
    sys.exit(main())
