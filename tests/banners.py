"""The two programs' banners as the tests expect them, the one copy among the Python tests
(the end-to-end cases under Wine, the 486 runs), kept apart from the programs' own.

Each banner is five lines of Shift-JIS bytes, written with CR LF line ends and an empty line
after lines 2 and 3. Line 2 is the copyright notice, whose wording is the project's own."""

# The Japanese runs, as Shift-JIS bytes.
PROGRAM_LAUNCHER = bytes.fromhex(  # "program-launching program"
    "83 76 83 8D 83 4F 83 89 83 80 8B 4E 93 AE 83 76 83 8D 83 4F 83 89 83 80")
COMMAND_LINE = bytes.fromhex("83 52 83 7D 83 93 83 68 83 89 83 43 83 93")  # "command line"
REFERENCE_MARK = bytes.fromhex("81 A6")
APPENDED_AFTER = bytes.fromhex(  # "... are appended after, as given on the command line"
    "82 CC 8C E3 82 C9 81 41 83 52 83 7D 83 93 83 68 83 89 83 43 83 93 "
    "82 C5 8E 77 92 E8 82 B3 82 EA 82 BD")
AND_RUN = bytes.fromhex(  # "the parameters, and run"
    "83 70 83 89 83 81 81 5B 83 5E 82 F0 95 74 82 AF 82 C4 8E C0 8D 73 82 B5 82 DC 82 B7")

# The five lines of each banner, without their line ends.
RUNVIA_LINES = [
    PROGRAM_LAUNCHER + b"(^^;  Version 1.00",
    b"Copyright (C) 2026 The runvia developers. Free to use, copy and change.",
    b" Usage : RUNVIA [" + COMMAND_LINE + b"]",
    REFERENCE_MARK + b'"C:\\COMMAND.COM C:\\ /C" ' + APPENDED_AFTER,
    b"  " + AND_RUN,
]
RUNSYS_LINES = [
    PROGRAM_LAUNCHER + b"(^^; for Windows95  Version 1.00",
    b"Copyright (C) 2026 The runsys developers. Free to use, copy and change.",
    b" Usage : RUNSYS [" + COMMAND_LINE + b"]",
    REFERENCE_MARK + b'"COMMAND.COM /C" ' + APPENDED_AFTER,
    b"  " + AND_RUN,
]

# What follows each line: one line end, or two (an empty line after it).
LINE_ENDS = [b"\r\n", b"\r\n\r\n", b"\r\n\r\n", b"\r\n", b"\r\n"]


def banner(lines):
    """The banner's bytes as written to standard error."""
    return b"".join(line + end for line, end in zip(lines, LINE_ENDS))


RUNVIA_BANNER = banner(RUNVIA_LINES)
RUNSYS_BANNER = banner(RUNSYS_LINES)
