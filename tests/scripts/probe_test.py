#!/usr/bin/env python3
"""probe_test.py: the i386 probe's answers (scripts/i386/probe.c). It says "the kernel's own
loader runs me" (status 0) only when the kernel reports its 64-bit machine, also under a
32-bit personality (setarch i686, under which the kernel reports i686 to every process),
and "an emulator runs me" (status 1) under QEMU's user-mode emulator, personality or not.

The kernel here may not run i386 programs at all, so the kernel's side is shown with the
same source built for this x86_64 host; the emulator's with the i386 build under
qemu-i386-static. Prints one line per case; exit status 1 if any failed."""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PROBE = Path(__file__).resolve().parents[2] / "scripts" / "i386" / "probe.c"
FLAGS = ["-static", "-nostdlib", "-O2", "-ffreestanding", "-fno-stack-protector", "-Wall",
         "-Wextra", "-Werror"]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        host, i386 = Path(scratch) / "probe-x86_64", Path(scratch) / "probe-i386"
        subprocess.run(["clang", *FLAGS, "-o", str(host), str(PROBE)], check=True)
        subprocess.run(["clang", "--target=i386-linux-gnu", *FLAGS, "-o", str(i386),
                        str(PROBE)], check=True)
        emulator = shutil.which("qemu-i386-static")
        cases = [
            ("the kernel runs it", [str(host)], 0),
            ("the kernel runs it, 32-bit personality", ["setarch", "i686", str(host)], 0),
            ("the emulator runs it", [emulator, str(i386)], 1),
            ("the emulator runs it, 32-bit personality",
             ["setarch", "i686", emulator, str(i386)], 1),
        ]
        for name, command, expected in cases:
            if command[0] is None or (command[0] == "setarch" and command[2] is None):
                print("FAIL %s: qemu-i386-static not found" % name)
                failed += 1
                continue
            status = subprocess.run(command).returncode
            ok = status == expected
            print("%s %s: status %d, expected %d" % ("ok  " if ok else "FAIL", name, status,
                                                     expected))
            failed += not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
