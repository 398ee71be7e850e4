#!/usr/bin/env python3
"""pe_check.py OBJDUMP MACHINE EXE [MAX_BYTES]: checks that EXE is a console program for
MACHINE (i386 or x86-64) whose only imported DLL is KERNEL32.dll, and no larger than
MAX_BYTES when given; prints its size."""

import os
import subprocess
import sys


def main():
    objdump, machine, exe = sys.argv[1:4]
    max_bytes = int(sys.argv[4]) if len(sys.argv) > 4 else None
    dump = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
    problems = []
    if "file format pei-%s" % machine not in dump:
        problems.append("not a PE file for %s" % machine)
    subsystems = [line.split()[1] for line in dump.splitlines() if line.startswith("Subsystem")]
    if subsystems != ["00000003"]:  # IMAGE_SUBSYSTEM_WINDOWS_CUI
        problems.append("subsystem %s, expected the console (00000003)" % subsystems)
    dlls = [line.split(":", 1)[1].strip() for line in dump.splitlines() if "DLL Name:" in line]
    if dlls != ["KERNEL32.dll"]:
        problems.append("imports from %s, expected KERNEL32.dll alone" % dlls)
    size = os.path.getsize(exe)
    if max_bytes is not None and size > max_bytes:
        problems.append("%d bytes, more than the %d allowed" % (size, max_bytes))
    print("%s: %d bytes, %s" % (exe, size, machine))
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
