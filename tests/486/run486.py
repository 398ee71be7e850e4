#!/usr/bin/python3
"""run486.py QEMU PE_RUN PROGRAM EXE: runs the Windows console program EXE (PROGRAM is runvia
or runsys) on an emulated 486 through a table of cases: each case is a description for pe_run
(see the top of pe_run.c), run as `QEMU -cpu 486 PE_RUN CASE EXE`, and passes when pe_run ends
normally with exactly the expected record; a few cases must instead be refused, pe_run stopping
with status 3 and naming what it does not model. Prints each case and fails if any case does.

run486.py QEMU PE_RUN --cmov-fixture COMPILER: compiles cmov_fixture.c, a console program with
one conditional move, with COMPILER into a scratch directory and passes only when it dies with
an illegal instruction on the emulated 486 and, as a control, runs to its end on an emulated
Pentium II: the proof that the 486 runs can fail.

Expected records are worked out by hand from the rules the programs follow, never taken from a
run; a record line may be a compiled regular expression, for the banner's copyright line, whose
wording is free."""

import os
import re
import resource
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def text(data):
    """DATA (bytes) as the record writes it: bytes below 0x20 and from 0x7F up as \\xHH."""
    return "".join(chr(b) if 0x20 <= b < 0x7F else "\\x%02X" % b for b in data)


# The banners, from the one copy that the Python tests share (tests/banners.py).
sys.path.insert(0, os.path.dirname(HERE))
from banners import LINE_ENDS, RUNSYS_LINES, RUNVIA_LINES  # noqa: E402


def banner(lines):
    """The five banner LINES with their CR LF endings, as a pattern: line 2, the copyright
    notice, is any text on one line."""
    tail = b"".join(line + end for line, end in zip(lines[2:], LINE_ENDS[2:]))
    return re.compile(re.escape("stderr " + text(lines[0] + LINE_ENDS[0])) +
                      r"[ -~]+\\x0D\\x0A\\x0D\\x0A" + re.escape(text(tail)))


RUNVIA_BANNER = banner(RUNVIA_LINES)
RUNSYS_BANNER = banner(RUNSYS_LINES)

# The standard handles pe_run gives (character devices unless a case says otherwise) and the
# table runsys hands on when its parent passed none: three slots, open, text mode, devices.
STANDARD_TABLE = "03 00 00 00 C1 C1 C1 10 00 00 00 14 00 00 00 18 00 00 00"

CASES = {
    "runvia": [
        ("banner", ["command-line runvia"],
         [RUNVIA_BANNER, "exit 0x00000001"]),
        ("blanks only: the banner", ["command-line runvia  \t "],
         [RUNVIA_BANNER, "exit 0x00000001"]),
        ("a command and its 32-bit exit code",
         ["command-line runvia dir /w", "file C:\\COMMAND.COM", "child-exit 0x80000003"],
         ["attributes C:\\COMMAND.COM found",
          "create-process C:\\COMMAND.COM",
          "command-line C:\\COMMAND.COM C:\\ /C dir /w",
          "handle-table none",
          "exit 0x80000003"]),
        ("quoted argument joined without quotes",
         ['command-line runvia "a b" ""', "file C:\\COMMAND.COM", "child-exit 0xFFFFFFFF"],
         ["attributes C:\\COMMAND.COM found",
          "create-process C:\\COMMAND.COM",
          "command-line C:\\COMMAND.COM C:\\ /C a b ",
          "handle-table none",
          "exit 0xFFFFFFFF"]),
        ("C:\\COMMAND.COM missing: -1, whatever PATH and COMSPEC say",
         ["command-line runvia dir", "environment COMSPEC=C:\\WINDOWS\\COMMAND.COM",
          "environment PATH=C:\\WINDOWS", "file C:\\WINDOWS\\COMMAND.COM"],
         ["attributes C:\\COMMAND.COM missing", "exit 0xFFFFFFFF"]),
        ("Shift-JIS: a trail byte 5C before a quote, code page 932",
         ["command-line runvia \\x95\\x5C\"a b\"", "code-page 932", "file C:\\COMMAND.COM"],
         ["attributes C:\\COMMAND.COM found",
          "create-process C:\\COMMAND.COM",
          "command-line C:\\COMMAND.COM C:\\ /C " + text(b"\x95\\a b"),
          "handle-table none",
          "exit 0x00000000"]),
        ("the same bytes in code page 1252: 5C 22 is a literal quote",
         ["command-line runvia \\x95\\x5C\"a b\"", "code-page 1252", "file C:\\COMMAND.COM"],
         ["attributes C:\\COMMAND.COM found",
          "create-process C:\\COMMAND.COM",
          "command-line C:\\COMMAND.COM C:\\ /C " + text(b'\x95"a b'),
          "handle-table none",
          "exit 0x00000000"]),
        ("no memory for the argument vector at start-up",
         ["command-line runvia dir", "file C:\\COMMAND.COM", "fail-allocation 1"],
         ["stderr " + text(b"\r\nNo space for command line argument vector\r\n"),
          "exit 0x00000001"]),
        ("no memory for the child argument vector",
         ["command-line runvia dir", "file C:\\COMMAND.COM", "fail-allocation 4"],
         ["stderr " + text(b"\r\nAbnormal program termination\r\n"),
          "exit 0x00000003"]),
    ],
    "runsys": [
        ("banner", ["command-line runsys", "version 95"],
         [RUNSYS_BANNER, "exit 0x00000001"]),
        ("COMSPEC used, Windows 95, a 32-bit exit code",
         ["command-line runsys dir /w", "version 95",
          "environment ComSpec=C:\\WINDOWS\\COMMAND.COM", "file C:\\WINDOWS\\COMMAND.COM",
          "child-exit 0xC0000005"],
         ["attributes C:\\WINDOWS\\COMMAND.COM found",
          "create-process C:\\WINDOWS\\COMMAND.COM",
          "command-line C:\\WINDOWS\\COMMAND.COM /c command.com /c dir /w",
          "handle-table " + STANDARD_TABLE,
          "exit 0xC0000005"]),
        ("no COMSPEC, Windows 95: command.com found along PATH",
         ["command-line runsys ver", "version 95",
          "environment PATH=C:\\WINDOWS;C:\\WINDOWS\\COMMAND",
          "file C:\\WINDOWS\\COMMAND\\COMMAND.COM", "child-exit 7"],
         ["attributes .\\command.com missing",
          "attributes C:\\WINDOWS\\command.com missing",
          "attributes C:\\WINDOWS\\COMMAND\\command.com found",
          "create-process C:\\WINDOWS\\COMMAND\\command.com",
          "command-line command.com /c command.com /c ver",
          "handle-table " + STANDARD_TABLE,
          "exit 0x00000007"]),
        ("COMSPEC's file missing, NT: cmd.exe found along PATH",
         ["command-line runsys ver", "version nt",
          "environment COMSPEC=C:\\NOWHERE\\cmd.exe",
          "environment PATH=;;C:\\WINNT\\system32;;", "file C:\\WINNT\\SYSTEM32\\CMD.EXE"],
         ["attributes C:\\NOWHERE\\cmd.exe missing",
          "attributes .\\cmd.exe missing",
          "attributes C:\\WINNT\\system32\\cmd.exe found",
          "create-process C:\\WINNT\\system32\\cmd.exe",
          "command-line cmd.exe /c command.com /c ver",
          "handle-table " + STANDARD_TABLE,
          "exit 0x00000000"]),
        ("no shell anywhere: -1",
         ["command-line runsys ver", "version nt", "environment PATH=C:\\BIN"],
         ["attributes .\\cmd.exe missing",
          "attributes C:\\BIN\\cmd.exe missing",
          "exit 0xFFFFFFFF"]),
        # Five inherited slots: a disk file, a pipe, a device, a pipe not to be passed on, a
        # pipe. All are taken; the standard three gain text mode; slot 3 goes on as free.
        ("an inherited handle table passed on",
         ["command-line runsys dir", "environment COMSPEC=C:\\COMMAND.COM",
          "file C:\\COMMAND.COM",
          "startup-table 05 00 00 00 01 09 01 19 09"
          " 30 00 00 00 34 00 00 00 38 00 00 00 3C 00 00 00 40 00 00 00",
          "handle-type 0x30 1", "handle-type 0x38 2"],
         ["attributes C:\\COMMAND.COM found",
          "create-process C:\\COMMAND.COM",
          "command-line C:\\COMMAND.COM /c command.com /c dir",
          "handle-table 05 00 00 00 81 89 81 00 09 30 00 00 00 34 00 00 00 38 00 00 00"
          " FF FF FF FF 40 00 00 00",
          "exit 0x00000000"]),
        # Three entries, the last handle one byte short: two are read, slot 2 comes from
        # GetStdHandle. Reading a table of such a size divides in 64 bits, in libgcc.
        ("an inherited handle table cut short",
         ["command-line runsys dir", "environment COMSPEC=C:\\COMMAND.COM",
          "file C:\\COMMAND.COM",
          "startup-table 03 00 00 00 01 09 01 30 00 00 00 34 00 00 00 38 00 00",
          "handle-type 0x30 1"],
         ["attributes C:\\COMMAND.COM found",
          "create-process C:\\COMMAND.COM",
          "command-line C:\\COMMAND.COM /c command.com /c dir",
          "handle-table 03 00 00 00 81 89 C1 30 00 00 00 34 00 00 00 18 00 00 00",
          "exit 0x00000000"]),
        ("Shift-JIS: a trail byte 5C before backslash and quote, code page 932",
         ["command-line runsys \\x95\\x5C\\x5C\"a", "code-page 932",
          "environment COMSPEC=C:\\COMMAND.COM", "file C:\\COMMAND.COM"],
         ["attributes C:\\COMMAND.COM found",
          "create-process C:\\COMMAND.COM",
          "command-line C:\\COMMAND.COM /c command.com /c " + text(b'\x95\\"a'),
          "handle-table " + STANDARD_TABLE,
          "exit 0x00000000"]),
        ("the same bytes in code page 1252: two backslashes and a quote give one",
         ["command-line runsys \\x95\\x5C\\x5C\"a", "code-page 1252",
          "environment COMSPEC=C:\\COMMAND.COM", "file C:\\COMMAND.COM"],
         ["attributes C:\\COMMAND.COM found",
          "create-process C:\\COMMAND.COM",
          "command-line C:\\COMMAND.COM /c command.com /c " + text(b"\x95\\a"),
          "handle-table " + STANDARD_TABLE,
          "exit 0x00000000"]),
        ("no memory for the arguments at start-up",
         ["command-line runsys dir", "environment COMSPEC=C:\\COMMAND.COM",
          "file C:\\COMMAND.COM", "fail-allocation 2"],
         ["stderr " + text(b"\r\nruntime error R6008\r\n- not enough space for arguments\r\n"),
          "exit 0x000000FF"]),
    ],
}


# Cases pe_run must refuse rather than answer as it pleases: the run stops with status 3 and a
# message naming what is not modelled.
REFUSED = {
    "runvia": [],
    "runsys": [
        ("an inherited handle of no given type",
         ["command-line runsys dir",
          "startup-table 03 00 00 00 01 01 01 30 00 00 00 34 00 00 00 38 00 00 00"],
         r"pe_run: GetFileType does not model the handle 0x00000030"),
    ],
}


def run(qemu, cpu, pe_run, settings, exe):
    """Runs EXE under pe_run on the emulated CPU; gives (return code, stdout, stderr)."""
    with tempfile.NamedTemporaryFile("wb", suffix=".case") as case:
        case.write("\n".join(settings).encode("latin-1") + b"\n")
        case.flush()
        # A program that dies leaves no core file behind.
        result = subprocess.run([qemu, "-cpu", cpu, pe_run, case.name, exe],
                                capture_output=True, timeout=60,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                                      (0, 0)))
    return (result.returncode, result.stdout.decode("latin-1"),
            result.stderr.decode("latin-1"))


def matches(expected, line):
    if isinstance(expected, str):
        return expected == line
    return expected.fullmatch(line) is not None


def run_table(qemu, pe_run, program, exe):
    failures = 0
    for name, settings, expected in CASES[program]:
        status, out, err = run(qemu, "486", pe_run, settings, exe)
        lines = out.splitlines()
        good = status == 0 and len(lines) == len(expected) and all(
            matches(e, line) for e, line in zip(expected, lines))
        print("%s %s: %s" % ("ok  " if good else "FAIL", program, name))
        if not good:
            failures += 1
            print("  pe_run status %d%s" % (status, "; " + err.strip() if err.strip() else ""))
            for line in lines:
                print("  got      " + line)
            for e in expected:
                print("  expected " + (e if isinstance(e, str) else "/%s/" % e.pattern))
    for name, settings, message in REFUSED[program]:
        status, out, err = run(qemu, "486", pe_run, settings, exe)
        good = status == 3 and re.fullmatch(message, err.strip()) is not None
        print("%s %s: refused, %s" % ("ok  " if good else "FAIL", program, name))
        if not good:
            failures += 1
            print("  pe_run status %d, standard error %r, record %r" % (status, err, out))
    count = len(CASES[program]) + len(REFUSED[program])
    print("%s on an emulated 486: %d of %d cases as expected" % (exe, count - failures, count))
    return 1 if failures else 0


def run_cmov_fixture(qemu, pe_run, compiler):
    with tempfile.TemporaryDirectory() as scratch:
        exe = os.path.join(scratch, "cmov.exe")
        subprocess.run([compiler, "-O2", "-march=pentiumpro", "-ffreestanding", "-nostdlib",
                        "-nostartfiles", "-Wl,--entry=_fixture_start",
                        os.path.join(HERE, "cmov_fixture.c"), "-lkernel32", "-o", exe],
                       check=True)
        on_486 = run(qemu, "486", pe_run, [], exe)
        on_pentium2 = run(qemu, "pentium2", pe_run, [], exe)
    print("486: status %d, record %r; Pentium II: status %d, record %r"
          % (on_486[0], on_486[1], on_pentium2[0], on_pentium2[1]))
    if on_486[0] != -signal.SIGILL:
        print("FAIL the fixture did not die with an illegal instruction on the 486")
        return 1
    if on_pentium2[:2] != (0, "exit 0x000004E4\n"):
        print("FAIL the fixture did not run to its end on the Pentium II")
        return 1
    print("the CMOV fixture dies with an illegal instruction on the 486, runs on a Pentium II")
    return 0


def main():
    qemu, pe_run, program, argument = sys.argv[1:5]
    if program == "--cmov-fixture":
        return run_cmov_fixture(qemu, pe_run, argument)
    return run_table(qemu, pe_run, program, argument)


if __name__ == "__main__":
    sys.exit(main())
