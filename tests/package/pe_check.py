#!/usr/bin/env python3
"""pe_check.py OBJDUMP MACHINE EXE [MAX_BYTES]: checks that EXE is a console program for
MACHINE (i386 or x86-64) whose only imported DLL is KERNEL32.dll, and no larger than
MAX_BYTES when given; prints its size.

For i386, what Windows 95 and NT 4 load: operating-system and subsystem version 4.0 in the
header, and only functions from win95_kernel32.txt imported."""

import os
import re
import subprocess
import sys

WIN95_KERNEL32 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "win95_kernel32.txt")
VERSION_FIELDS = ["MajorOSystemVersion", "MinorOSystemVersion",
                  "MajorSubsystemVersion", "MinorSubsystemVersion"]


def windows_95_problems(dump):
    problems = []
    fields = {}
    for line in dump.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] in VERSION_FIELDS:
            fields[words[0]] = words[1]
    versions = [fields.get(name) for name in VERSION_FIELDS]
    if versions != ["4", "0", "4", "0"]:
        problems.append("operating-system and subsystem versions %s, expected 4.0 and 4.0"
                        % dict(zip(VERSION_FIELDS, versions)))
    with open(WIN95_KERNEL32) as f:
        allowed = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    # The lines under "DLL Name: KERNEL32.dll", up to a blank line: "\t40a8\t  136  CloseHandle"
    # (address, hint, name) from binutils 2.40, "\t000040a8  <none>  0088  CloseHandle"
    # (address, no ordinal, hint, name) from 2.44.
    block = dump.split("DLL Name: KERNEL32.dll", 1)[-1].split("\n\n", 1)[0].splitlines()[2:]
    names = []
    for line in block:
        match = re.match(r"\t[0-9a-f]+\s+(?:\d+|<none>\s+[0-9a-f]+)\s+(\S+)$", line)
        if not match:
            problems.append("an import not by name: %r" % line)
            continue
        names.append(match.group(1))
    if not names:
        problems.append("no imported function found")
    print("operating system %s.%s, subsystem %s.%s; imports %s"
          % (*versions, " ".join(names)))
    for name in names:
        if name not in allowed:
            problems.append("imports %s, not in %s" % (name, os.path.basename(WIN95_KERNEL32)))
    return problems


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
    if machine == "i386" and dlls == ["KERNEL32.dll"]:
        problems += windows_95_problems(dump)
    size = os.path.getsize(exe)
    if max_bytes is not None and size > max_bytes:
        problems.append("%d bytes, more than the %d allowed" % (size, max_bytes))
    print("%s: %d bytes, %s" % (exe, size, machine))
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
