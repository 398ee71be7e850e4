#!/usr/bin/env python3
"""ask_kernel.py PROBE BINFMT_DIR: starts the i386 probe (probe.c) so that the kernel's own
ELF loader gets it, never a binfmt_misc handler, and prints one line:

    native         the kernel ran it and it saw the kernel's own 64-bit machine
    cannot-run     the kernel has no loader for it (ENOEXEC): i386 programs need an emulator
    failed: WHY    anything else: the probe could not be started, or something other than
                   the kernel ran it

No handler is switched off for this: binfmt_misc handlers match on the header bytes their
magic and mask cover, and the kernel's ELF loader does not look at every one of them (the
ABI version and the padding of the identification). The probe is copied with one of those
bytes changed so that no enabled handler in BINFMT_DIR matches it, and that copy is run.
Exit status 0 whatever the outcome; 2 on wrong use."""

import errno
import os
import subprocess
import sys
import tempfile
from pathlib import Path

# Bytes of the ELF identification the kernel's loader ignores: EI_ABIVERSION and EI_PAD.
IGNORED_OFFSETS = range(8, 16)
HEADER_BYTES = 256  # what the kernel reads of a file to choose its loader


def enabled_handlers(binfmt):
    """(name, fields) of every enabled handler; none when binfmt_misc is off or absent."""
    binfmt = Path(binfmt)
    try:
        if (binfmt / "status").read_text().strip() != "enabled":
            return []
        names = sorted(os.listdir(binfmt))
    except OSError:
        return []
    handlers = []
    for name in names:
        if name in ("register", "status"):
            continue
        try:
            lines = (binfmt / name).read_text().splitlines()
        except OSError:
            continue
        if not lines or lines[0] != "enabled":
            continue
        fields = dict(line.split(" ", 1) for line in lines[1:] if " " in line)
        handlers.append((name, fields))
    return handlers


def matches(fields, header, file_name):
    """Whether a handler as binfmt_misc shows it would take a file with these bytes."""
    if "extension" in fields:
        return file_name.endswith("." + fields["extension"].lstrip("."))
    if "magic" not in fields:
        return False
    offset = int(fields.get("offset", "0"))
    magic = bytes.fromhex(fields["magic"])
    mask = bytes.fromhex(fields["mask"]) if "mask" in fields else b"\xff" * len(magic)
    window = header[offset:offset + len(magic)]
    if len(window) < len(magic):
        return False
    return all((byte ^ want) & keep == 0 for byte, want, keep in zip(window, magic, mask))


def unmatched_copy(probe, binfmt, folder):
    """A copy of the probe that no enabled handler matches, or the handlers that take all."""
    data = probe.read_bytes()
    handlers = enabled_handlers(binfmt)
    path = folder / "probe"
    for offset in IGNORED_OFFSETS:
        changed = bytearray(data)
        changed[offset] ^= 0x5A
        header = bytes(changed[:HEADER_BYTES])
        takers = [name for name, fields in handlers if matches(fields, header, str(path))]
        if not takers:
            path.write_bytes(changed)
            path.chmod(probe.stat().st_mode)
            return path, []
    return None, takers


def outcome(probe, binfmt):
    with tempfile.TemporaryDirectory(prefix="launchers-probe-") as folder:
        copy, takers = unmatched_copy(probe, binfmt, Path(folder))
        if copy is None:
            return ("failed: every copy of the probe would go to the binfmt_misc handler %s"
                    % ", ".join(takers))
        try:
            status = subprocess.run([str(copy)], stdin=subprocess.DEVNULL).returncode
        except OSError as error:
            if error.errno == errno.ENOEXEC:
                return "cannot-run"
            return "failed: it could not be started: %s (a noexec mount? set TMPDIR)" % (
                error.strerror)
    if status == 0:
        return "native"
    if status == 1:
        return "failed: something other than the kernel ran it (an emulator?)"
    return "failed: it ended with status %d" % status


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    print(outcome(Path(sys.argv[1]), sys.argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
