#!/usr/bin/env python3
"""scratch_test.py BUILD_DIR: the tests' scratch lies in their build tree, as ctest gives
it to every test it starts: temporary folders (TMPDIR, which Python's tempfile then uses
rather than /tmp) and Python's byte code (PYTHONPYCACHEPREFIX), both inside BUILD_DIR.
Prints one line per case and exits with 1 if any failed."""

import os
import sys
import tempfile
from pathlib import Path

from checks import check


def inside(path, folder):
    return Path(os.path.realpath(path)).is_relative_to(os.path.realpath(folder))



def main():
    build = sys.argv[1]
    tmpdir = os.environ.get("TMPDIR", "")
    passed = check("TMPDIR: a folder in the build tree, which tempfile uses", [
        not (tmpdir and inside(tmpdir, build)) and "TMPDIR %r" % tmpdir,
        not os.path.isdir(tmpdir) and "no folder %r" % tmpdir,
        tempfile.gettempdir() != tmpdir and "tempfile uses %r" % tempfile.gettempdir()])
    with tempfile.TemporaryDirectory() as scratch:
        passed &= check("a temporary folder lies in the build tree", [
            not inside(scratch, build) and "made at %r" % scratch])
    prefix = sys.pycache_prefix
    passed &= check("Python's byte code goes into the build tree", [
        not (prefix and inside(prefix, build)) and "pycache_prefix %r" % prefix])
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
