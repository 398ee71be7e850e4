#!/usr/bin/env python3
"""pe_check.py OBJDUMP MACHINE EXE [MAX_BYTES] [--manifest]: checks that EXE is a console
program for MACHINE (i386 or x86-64) whose only imported DLL is KERNEL32.dll, and no larger
than MAX_BYTES when given; prints its size. With --manifest it must carry a compatibility
manifest (resource type 24, id 1) naming every Windows from Vista to 10 and 11, so that it is
told the true Windows version; without, it must carry none (the launchers are what they were).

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


# supportedOS Ids: Vista, 7, 8, 8.1, 10 and 11.
SUPPORTED_OS = ["e2011457-1546-43c5-a5fe-008deee3d3f0", "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
                "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"]


def manifest(objdump, dump, exe):
    """The bytes of the resource of type 24, id 1, or None. objdump -p prints the resource
    tree ("Entry: ID: 0x000018" for the type, its names, then "Leaf: Addr: RVA, Size: N")."""
    lines = dump.split("The .rsrc Resource Directory section:", 1)[-1].splitlines()
    depth_ids, leaf = [], None
    for line in lines:
        entry = re.match(r"^[0-9a-f]+(\s+)Entry: ID: 0x([0-9a-f]+)", line)
        found = re.match(r"^[0-9a-f]+\s+Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)", line)
        if entry:
            depth = len(entry.group(1))
            depth_ids = [d for d in depth_ids if d[0] < depth] + [(depth, int(entry.group(2), 16))]
        elif found and [i for _, i in depth_ids[:2]] == [24, 1]:
            leaf = int(found.group(1), 16), int(found.group(2), 16)
            break
    if leaf is None:
        return None
    headers = subprocess.run([objdump, "-h", exe], capture_output=True, text=True,
                             check=True).stdout
    image_base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", dump, re.M).group(1), 16)
    for line in headers.splitlines():
        words = line.split()
        if len(words) >= 6 and words[1] == ".rsrc":
            start = int(words[3], 16) - image_base
            with open(exe, "rb") as f:
                f.seek(leaf[0] - start + int(words[5], 16))
                return f.read(leaf[1])
    return None


def manifest_problems(objdump, dump, exe, wanted):
    data = manifest(objdump, dump, exe)
    if not wanted:
        return [] if data is None else ["carries a manifest (resource 24/1), expected none"]
    if data is None:
        return ["no manifest (resource type 24, id 1)"]
    text = data.decode("utf-8", errors="replace").lower()
    problems = ["the manifest does not name supportedOS %s" % guid for guid in SUPPORTED_OS
                if '<supportedos id="{%s}"/>' % guid not in text]
    if 'level="asinvoker"' not in text:
        problems.append("the manifest does not ask to run as invoked (asInvoker)")
    return problems


def main():
    arguments = [a for a in sys.argv[1:] if a != "--manifest"]
    objdump, machine, exe = arguments[:3]
    max_bytes = int(arguments[3]) if len(arguments) > 3 else None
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
    problems += manifest_problems(objdump, dump, exe, "--manifest" in sys.argv)
    size = os.path.getsize(exe)
    if max_bytes is not None and size > max_bytes:
        problems.append("%d bytes, more than the %d allowed" % (size, max_bytes))
    print("%s: %d bytes, %s" % (exe, size, machine))
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
