"""The end-to-end cases of both launchers: one table, read by the Wine tests (tests/wine/e2e.py)
and by the self-test that users run on their own PC (selftest_cases.py writes it out for
selftest.exe). A case is a row of make_cases(); adding a case is adding a row, and a row with
a new group name makes a new group (in the Wine tests' output and the self-test's report).
The same rows serve both builds: what depends on the handle width is computed from it.
Which of the two runs a row in each build: plan.py.

Paths in the rows are those of a Wine prefix (C:\\tools, C:\\bin, ...). The self-test puts
them under a scratch folder of its own instead, except C:\\COMMAND.COM, which runvia starts
by that exact name; a row that needs what a live PC cannot give says why in `live`, and so
does one that the self-test would check less than the Wine tests do.
"""

import sys
from dataclasses import dataclass, field
from pathlib import Path


# What can be placed at a path in the prefix (Case.files): the name of a launcher given
# with --launcher, bytes (a file holding them), or one of these.
CHILD = "child"  # the test child
OTHER_CHILD = "child.other"  # the test child of the other build (handles of the other width)
CMD = "cmd"  # a copy of the prefix's own cmd.exe
DIR = "dir"  # an empty directory


@dataclass
class Case:
    group: str
    name: str
    line: bytes  # the launcher's whole command line, exactly
    app: str  # the application name handed to CreateProcessA
    files: dict = field(default_factory=dict)  # Windows path -> what to place there
    env: dict = field(default_factory=dict)  # added to the inherited environment
    environment: dict = None  # the launcher's whole environment instead (--env)
    cwd: str = None  # the launcher's current directory
    locale: str = "C.UTF-8"  # LC_ALL, which sets the ANSI code page
    versions: dict = field(default_factory=dict)  # exe name -> Windows version (win95, ...)
    streams: dict = field(default_factory=lambda: {"stdout": "pipe", "stderr": "pipe"})
    reserved: bytes = None  # lpReserved2 of the launcher
    reserved_count: int = None  # cbReserved2, when it is not len(reserved)
    user_env: dict = field(default_factory=dict)  # HKCU\Environment values during the case
    parent: str = "own"  # the test parent of this build, or "other": that of the other build
    parent_table: bool = False  # the parent passes its own table of the standard handles
    # Expected: all 32 bits of the exit code, the bytes that came through the pipes
    # (None: not checked), and a list of child records, each a dict of the fields to check
    # (see parse_reports); [] means no child was started.
    exit: int = 0
    stdout: bytes = b""
    stderr: bytes = b""
    stdout_has: bytes = None  # bytes that must appear in standard output (a pipe)
    children: list = None
    # For the self-test on a live PC: the Windows family whose fallback shell the case
    # needs ("nt": cmd.exe, "95": command.com), and why a live PC cannot run it at all.
    family: str = None
    live: str = None


# The banners, from the one copy that the Python tests share (tests/banners.py).
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from banners import RUNSYS_BANNER, RUNVIA_BANNER  # noqa: E402

RUNVIA = "C:\\tools\\runvia.exe"
INTERPRETER = "C:\\COMMAND.COM"


def via(group, name, line, child_line=None, **fields):
    """A runvia case: the launcher at C:\\tools, the test child as C:\\COMMAND.COM unless
    files says otherwise, and, with child_line, one child expected with that command line."""
    files = {RUNVIA: "runvia", INTERPRETER: CHILD}
    files.update(fields.pop("files", {}))
    if child_line is not None:
        fields.setdefault(
            "children",
            [{"cmdline": child_line, "module": INTERPRETER.encode(), "reserved": (0, None)}],
        )
    return Case(group, name, line, fields.pop("app", RUNVIA), files, **fields)


def interpreter_line(arguments):
    return b"C:\\COMMAND.COM C:\\ /C " + arguments


RUNSYS = "C:\\tools\\runsys.exe"
SHELL = "C:\\WINDOWS\\COMMAND.COM"
SHELL_FILE = b"C:\\windows\\COMMAND.COM"  # its module name: Wine spells folders as on disk


def sys_case(group, name, line, child_line=None, module=None, **fields):
    """A runsys case: the launcher at C:\\tools (its current directory too), COMSPEC naming
    the test child at C:\\WINDOWS\\COMMAND.COM and PATH C:\\windows, unless fields say
    otherwise; with child_line, one child expected with that command line (and, with
    module, started from that file)."""
    files = {RUNSYS: "runsys", SHELL: CHILD}
    files.update(fields.pop("files", {}))
    fields.setdefault("environment", {"COMSPEC": SHELL, "PATH": "C:\\windows"})
    fields.setdefault("cwd", "C:\\tools")
    if child_line is not None:
        expected = {"cmdline": child_line}
        if module is not None:
            expected["module"] = module
        fields.setdefault("children", [expected])
    return Case(group, name, line, fields.pop("app", RUNSYS), files, **fields)


def shell_line(arguments, shell=SHELL):
    """The shell's command line for runsys's arguments (each with the blank before it)."""
    return shell.encode() + b" /c command.com /c" + arguments


def spread(total):
    """Arguments of total bytes, each counted with the blank before it: numbered words of
    up to 40 bytes, so that a piece lost, doubled or moved shows."""
    pieces = []
    while total > 0:
        size = total if total <= 41 else 40 if total == 42 else 41
        pieces.append(b" " + (b"w%d." % len(pieces)).ljust(size - 1, b"x")[: size - 1])
        total -= size
    return b"".join(pieces)


def handle_table(entries, count=None, width=8):
    """An inherited handle table: the count (that of the entries unless given), a flag
    byte per entry, then the handles, width bytes each."""
    count = len(entries) if count is None else count
    return (count.to_bytes(4, "little", signed=True) + bytes(flag for flag, _ in entries)
            + b"".join(handle.to_bytes(width, "little") for _, handle in entries))


# The standard handles as runsys takes them from its own: open, text mode, and 0x40 for
# a character device (the test parent's inherited input), 0x08 for a pipe.
STANDARD_FLAGS = b"\xc1\x89\x89"
PIPES = {"stdin": "pipe", "stdout": "pipe", "stderr": "pipe"}
BAD_HANDLE = 0x12340000  # no handle in any process here


FORTY = b" ".join(b"arg%d" % i + b"x" * i for i in range(40))

# The users' guides' examples, each typed after the program's name, with what runvia and
# runsys pass on (None where a runvia row of its own shows it already).
GUIDE_EXAMPLES = [
    (b'echo "a  b" c', b"echo a  b c", b"echo a  b c"),
    (b'echo \\"a\\"', None, b'echo "a"'),
    (b'"a""b"', None, b'a"b'),
    (b'a\\\\"b c"', None, b"a\\b c"),
    (b"C:\\a\\\\b", None, b"C:\\a\\\\b"),
    (b'"C:\\dir\\" x', None, b'C:\\dir" x'),
    (b'"C:\\dir\\\\" x', b'C:\\dir\\" x', b"C:\\dir\\ x"),
    (b'"C:\\dir"\\ x', b"C:\\dir\\ x", b"C:\\dir\\ x"),
    (b'type "\\"C:\\My Files\\a.txt\\""', b'type "C:\\My Files\\a.txt"',
     b'type "C:\\My Files\\a.txt"'),
    (b"echo one ^& echo two", b"echo one ^& echo two", b"echo one ^& echo two"),
    (b'"echo one & echo two"', b"echo one & echo two", b"echo one & echo two"),
]

def make_cases(width, other_width):
    """The cases for launchers of a build whose handles are width bytes wide; other_width
    is that of the other build, for the crossings between them."""

    def table(entries, count=None):
        return handle_table(entries, count, width)

    def table_size(slots, handle_width=width):
        return 4 + (1 + handle_width) * slots

    ALL_ONES = 2 ** (8 * width) - 1  # INVALID_HANDLE_VALUE at this width

    return [
        # The banner: exactly these bytes on standard error, nothing else, status 1.
        via("runvia.banner", "no arguments", b"runvia", exit=1, stderr=RUNVIA_BANNER, children=[]),
        via("runvia.banner", "blanks only", b"runvia \t  \t", exit=1, stderr=RUNVIA_BANNER,
            children=[]),
        via("runvia.banner", "quoted program name alone", b'"C:\\tools\\runvia.exe"', exit=1,
            stderr=RUNVIA_BANNER, children=[]),
        # What the interpreter receives: its own name, "C:\ /C", the arguments joined by blanks.
        via("runvia.cmdline", "dir /w", b"runvia dir /w", interpreter_line(b"dir /w")),
        via("runvia.cmdline", "blanks and tabs between", b"runvia \t copy  a.txt\tb.txt \t ",
            interpreter_line(b"copy a.txt b.txt")),
        via("runvia.cmdline", "quoted blank", b'runvia "a b" c', interpreter_line(b"a b c")),
        via("runvia.cmdline", "quoted part inside", b'runvia ab"c d"e', interpreter_line(b"abc de")),
        via("runvia.cmdline", "empty argument between", b'runvia a "" b', interpreter_line(b"a  b")),
        via("runvia.cmdline", "empty argument at the end", b'runvia a ""', interpreter_line(b"a ")),
        via("runvia.cmdline", "lone quote at the end", b'runvia a "', interpreter_line(b"a ")),
        via("runvia.cmdline", "adjacent quoted parts", b'runvia "a""b"', interpreter_line(b"ab")),
        via("runvia.cmdline", "quoted parts around", b'runvia "a"b"c d"', interpreter_line(b"abc d")),
        via("runvia.cmdline", "backslash quotes", b'runvia \\"a\\"', interpreter_line(b'"a"')),
        via("runvia.cmdline", "backslash quotes inside quotes", b'runvia "a \\"b\\" c"',
            interpreter_line(b'a "b" c')),
        via("runvia.cmdline", "two backslashes then quote", b'runvia a\\\\"b c"',
            interpreter_line(b'a\\"b c')),
        via("runvia.cmdline", "leading backslash pair", b'runvia \\\\"a b"',
            interpreter_line(b'\\"a b')),
        via("runvia.cmdline", "backslashes kept", b"runvia C:\\a\\\\b",
            interpreter_line(b"C:\\a\\\\b")),
        via("runvia.cmdline", "quoted part runs to the end", b'runvia "C:\\dir\\" x',
            interpreter_line(b'C:\\dir" x')),
        via("runvia.cmdline", "unclosed quote", b'runvia "unclosed x', interpreter_line(b"unclosed x")),
        via("runvia.cmdline", "wildcards untouched", b"runvia del a?.txt *",
            interpreter_line(b"del a?.txt *")),
        via("runvia.cmdline", "forty arguments", b"runvia " + FORTY, interpreter_line(FORTY)),
        via("runvia.cmdline", "quoted program name with a blank", b'"C:\\My Tools\\runvia.exe" dir',
            interpreter_line(b"Tools\\runvia.exe dir"), app="C:\\My Tools\\runvia.exe",
            files={"C:\\My Tools\\runvia.exe": "runvia"}),
        via("runvia.cmdline", "quoted program name without a blank", b'"C:\\tools\\runvia.exe" dir',
            interpreter_line(b"dir")),
        # The interpreter inherits the launcher's handles, current directory and environment.
        via("runvia.cmdline", "handles, directory and environment pass on", b"runvia x",
            streams={"stdout": "file:out.txt", "stderr": "pipe"}, stdout=None, cwd="C:\\tools",
            env={"MARKER": "passed on"},
            children=[{"cmdline": interpreter_line(b"x"), "stdout_type": 1, "stderr_type": 3,
                       "cwd": b"C:\\tools", "env_has": {b"MARKER": b"passed on"}}]),
        # The guides' examples.
        *[
            via("runvia.guide", typed.decode(), b"runvia " + typed, interpreter_line(passed))
            for typed, passed, _ in GUIDE_EXAMPLES if passed is not None
        ],
        # Code page 932: a lead byte takes the backslash after it along.
        via("runvia.cp932", "trail byte 5C before a quoted part", b'runvia \x95\x5c"a b"',
            interpreter_line(b"\x95\x5ca b"), locale="ja_JP.UTF-8"),
        via("runvia.cp932", "trail byte 5C before a backslash quote", b'runvia \x95\x5c\x5c"a',
            interpreter_line(b'\x95\x5c"a'), locale="ja_JP.UTF-8"),
        via("runvia.cp932", "trail byte 9F, itself a lead byte, before a quoted part",
            b'runvia \x82\x9f"a b"', interpreter_line(b"\x82\x9fa b"), locale="ja_JP.UTF-8"),
        # Exit codes pass through, all 32 bits.
        *[
            via("runvia.exit", "exit 0x%08X" % code, b"runvia x", interpreter_line(b"x"),
                env={"CHILD_EXIT": "0x%X" % code}, exit=code)
            for code in (0, 3, 0x80000000, 0xFFFFFFFF)
        ],
        via("runvia.exit", "interpreter crashes", b"runvia x", interpreter_line(b"x"),
            env={"CHILD_CRASH": "1"}, exit=0xC0000005),
        # No interpreter to start: -1, silence, no child, and no other place searched: not
        # the current directory, COMSPEC or the Windows folder.
        via("runvia.no-interpreter", "missing", b"runvia x", exit=0xFFFFFFFF, children=[],
            files={INTERPRETER: None, "C:\\tools\\COMMAND.COM": CHILD},
            cwd="C:\\tools", env={"COMSPEC": "C:\\tools\\COMMAND.COM"}),
        via("runvia.no-interpreter", "none taken from the Windows folder", b"runvia x",
            exit=0xFFFFFFFF, children=[],
            files={INTERPRETER: None, "C:\\windows\\COMMAND.COM": CHILD},
            live="needs the test child in the Windows folder, where the self-test writes nothing"),
        via("runvia.no-interpreter", "a directory", b"runvia x", exit=0xFFFFFFFF, children=[],
            files={INTERPRETER: DIR}),
        # A real interpreter: Wine's cmd.exe accepts "C:\ /C command".
        via("runvia.shell", "echo", b"runvia echo hi", files={INTERPRETER: CMD}, stdout=b"hi\r\n"),
        via("runvia.shell", "exit 7", b"runvia exit 7", files={INTERPRETER: CMD}, exit=7,
            live="needs cmd.exe as C:\\COMMAND.COM, which only the Wine tests put there; a "
                 "PC's own C:\\COMMAND.COM, on Windows 95, 98 and Me, ends with 0 after exit 7"),
        # runsys: the banner, the shell from COMSPEC, the fallback shell by Windows family.
        sys_case("runsys.banner", "no arguments", b"runsys", exit=1, stderr=RUNSYS_BANNER, children=[]),
        sys_case("runsys.banner", "blanks only", b"runsys  \t", exit=1, stderr=RUNSYS_BANNER,
                 children=[]),
        # Which shell runs: the file COMSPEC names, else cmd.exe (Windows NT family) or
        # command.com (Windows 95 family) from the current directory, then along PATH.
        sys_case("runsys.shell", "COMSPEC names the shell", b"runsys dir /w",
                 shell_line(b" dir /w"), module=SHELL_FILE),
        sys_case("runsys.shell", "COMSPEC written in mixed case", b"runsys dir /w",
                 shell_line(b" dir /w"), module=SHELL_FILE,
                 environment={"ComSpec": SHELL, "PATH": "C:\\windows"}),
        sys_case("runsys.shell", "COMSPEC without extension: suffixes in order", b"runsys dir",
                 shell_line(b" dir", shell="C:\\bin\\shell"), module=b"C:\\bin\\shell.com",
                 files={"C:\\bin\\shell.com": CHILD, "C:\\bin\\shell.exe": CHILD},
                 environment={"COMSPEC": "C:\\bin\\shell", "PATH": "C:\\windows"}),
        sys_case("runsys.shell", "COMSPEC empty: cmd.exe along PATH", b"runsys dir",
                 b"cmd.exe /c command.com /c dir", module=b"C:\\bin\\cmd.exe",
                 files={"C:\\bin\\cmd.exe": CHILD}, environment={"COMSPEC": "", "PATH": "C:\\bin"},
                 family="nt"),
        # A name in quotes is no valid file name: neither missing nor denied, so no fallback.
        sys_case("runsys.shell", "COMSPEC in quotes: no fallback", b"runsys dir",
                 files={"C:\\bin\\cmd.exe": CHILD},
                 environment={"COMSPEC": '"%s"' % SHELL, "PATH": "C:\\bin"}, exit=0xFFFFFFFF,
                 children=[]),
        sys_case("runsys.shell", "no COMSPEC: cmd.exe in the current directory before PATH",
                 b"runsys dir", b"cmd.exe /c command.com /c dir", module=b"C:\\tools\\cmd.exe",
                 files={SHELL: None, "C:\\tools\\cmd.exe": CHILD, "C:\\bin\\cmd.exe": CHILD},
                 environment={"PATH": "C:\\bin"}, family="nt"),
        sys_case("runsys.shell", "no COMSPEC: cmd.exe along PATH", b"runsys dir",
                 b"cmd.exe /c command.com /c dir", module=b"C:\\bin\\cmd.exe",
                 files={SHELL: None, "C:\\a": DIR, "C:\\bin\\cmd.exe": CHILD},
                 environment={"PATH": "C:\\a;C:\\bin"}, family="nt"),
        sys_case("runsys.shell", "COMSPEC file missing: cmd.exe along PATH", b"runsys dir",
                 b"cmd.exe /c command.com /c dir", module=b"C:\\bin\\cmd.exe",
                 files={SHELL: None, "C:\\bin\\cmd.exe": CHILD},
                 environment={"COMSPEC": SHELL, "PATH": "C:\\bin"}, family="nt"),
        sys_case("runsys.shell", "no COMSPEC on the Windows 95 family: command.com along PATH",
                 b"runsys dir", b"command.com /c command.com /c dir",
                 module=b"C:\\bin\\command.com", app="C:\\tools\\runsys95.exe",
                 files={SHELL: None, "C:\\tools\\runsys95.exe": "runsys",
                        "C:\\bin\\cmd.exe": CHILD, "C:\\bin\\command.com": CHILD},
                 versions={"runsys95.exe": "win95"}, environment={"PATH": "C:\\bin"}),
        sys_case("runsys.shell", "COMSPEC file missing, no cmd.exe", b"runsys dir", files={SHELL: None},
                 environment={"COMSPEC": SHELL, "PATH": "C:\\bin"}, exit=0xFFFFFFFF, children=[]),
        sys_case("runsys.shell", "no COMSPEC, no cmd.exe here or along PATH", b"runsys dir",
                 files={SHELL: None, "C:\\bin": DIR, "C:\\tools\\command.com": CHILD},
                 environment={"PATH": "C:\\bin;C:\\windows"}, exit=0xFFFFFFFF, children=[],
                 family="nt"),
        # Bytes of 0x80 and above in COMSPEC, PATH and the environment are ordinary bytes:
        # a name with an extension after one is tried as it stands (the registry's value
        # reaches runsys in the ANSI code page: "\xe9"); an element that begins with one is
        # read and tried (a name given in the block arrives as its UTF-8 bytes, here 0xC3
        # first); entries that begin with one, or with a byte at or below "=", are copied
        # with the rest, and PATH after them is found.
        sys_case("runsys.shell", "COMSPEC whose name has an e acute and an extension: no suffix",
                 b"runsys x", "C:\\bin\\sh\u00e9.exe /c command.com /c x".encode("cp1252"),
                 module="C:\\bin\\sh\u00e9.exe".encode("cp1252"),
                 files={SHELL: None, "C:\\bin\\sh\u00e9.exe": CHILD,
                        "C:\\bin\\sh\u00e9.exe.com": CHILD},
                 environment=None, user_env={"ComSpec": "C:\\bin\\sh\u00e9.exe"}),
        sys_case("runsys.shell", "PATH element beginning with a high byte is read and tried",
                 b"runsys dir", b"cmd.exe /c command.com /c dir", module=b"C:\\bin\\cmd.exe",
                 files={SHELL: None, "C:\\bin\\cmd.exe": CHILD},
                 environment={"PATH": "\u00e9bin;C:\\bin"}, family="nt"),
        sys_case("runsys.shell", "entries beginning with a high byte or at or below = before PATH",
                 b"runsys dir", b"cmd.exe /c command.com /c dir", module=b"C:\\bin\\cmd.exe",
                 files={SHELL: None, "C:\\bin\\cmd.exe": CHILD},
                 environment={"COMSPEC": SHELL, "\u00c4X": "1", "$X": "1", "(X)": "1", "1X": "1",
                              "PATH": "C:\\bin"}, family="nt"),
        # The 260-byte buffer for PATH candidates: element, "\" and "cmd.exe" of 259 bytes
        # are tried and the search goes on; 260 bytes and more end it.
        sys_case("runsys.shell", "PATH candidate of 259 bytes is tried", b"runsys dir",
                 b"cmd.exe /c command.com /c dir", module=b"C:\\bin\\cmd.exe",
                 files={SHELL: None, "C:\\bin\\cmd.exe": CHILD},
                 environment={"PATH": "C:\\" + "d" * 248 + ";C:\\bin"}, family="nt"),
        *[
            sys_case("runsys.shell", "PATH candidate of %d bytes ends the search" % size,
                     b"runsys dir", files={SHELL: None, "C:\\bin\\cmd.exe": CHILD},
                     environment={"PATH": "C:\\" + "d" * (size - 11) + ";C:\\bin"},
                     exit=0xFFFFFFFF, children=[], family="nt")
            for size in (260, 261)
        ],
        # The inherited handle table the shell gets: the count, a flag byte per slot, the
        # handles (4 bytes each in the 32-bit build, 8 in the 64-bit one); slots 0 to 2 are runsys's own standard
        # handles: 0x81 a disk file, 0x89 a pipe, 0xC1 a character device.
        sys_case("runsys.handles", "output to a file", b"runsys x",
                 streams={"stdout": "file:out.txt", "stderr": "pipe"}, stdout=None,
                 children=[{"table_flags": (3, b"\xc1\x81\x89"), "reserved_size": table_size(3),
                            "table_std": (True, True, True)}]),
        sys_case("runsys.handles", "output to a pipe", b"runsys x",
                 children=[{"table_flags": (3, STANDARD_FLAGS), "reserved_size": table_size(3),
                            "table_std": (True, True, True)}]),
        # A parent's table of a single slot is read: slot 0 comes from it, 1 and 2 are
        # runsys's own.
        sys_case("runsys.handles", "a table of one slot", b"runsys x",
                 reserved=table([(0x09, BAD_HANDLE)]),
                 children=[{"table_flags": (3, b"\x89\x89\x89"), "reserved_size": table_size(3),
                            "table_std": (False, True, True),
                            "table_handle_at": {0: BAD_HANDLE}}]),
        # Slots from the parent's table: taken when open and a pipe (0x08) or of a known file
        # type, text mode added for 0 to 2; a slot marked 0x10 goes to the shell closed; the
        # table ends at the last slot in use, here in a second block of 32.
        sys_case("runsys.handles", "slots from the parent's table", b"runsys x",
                 reserved=table(
                     [(0x09, 0x100), (0x00, 0), (0x01, BAD_HANDLE), (0x19, 0x200), (0x29, 0x300),
                      (0x01, BAD_HANDLE + 4)] + [(0x00, 0)] * 33
                     + [(0x09, 0x400), (0x09, ALL_ONES)]),
                 children=[{"table_flags": (40, b"\x89\x89\x89\x00\x29" + bytes(34) + b"\x09"),
                            "reserved_size": table_size(40), "table_std": (False, True, True),
                            "table_handle_at": {0: 0x100, 3: ALL_ONES, 4: 0x300, 5: ALL_ONES,
                                                39: 0x400}}]),
        # The shell's exit code, all 32 bits, from one attempt: a code of -1 is no failure.
        *[
            sys_case("runsys.exit", "exit 0x%08X" % code, b"runsys x", shell_line(b" x"),
                     env={"CHILD_EXIT": "0x%X" % code}, exit=code)
            for code in (0, 3, 0x80000000, 0xFFFFFFFF)
        ],
        sys_case("runsys.exit", "shell crashes", b"runsys x", shell_line(b" x"),
                 env={"CHILD_CRASH": "1"}, exit=0xC0000005),
        # The command text: arguments after "command.com /c", byte for byte, however long.
        *[
            sys_case("runsys.command", "%d bytes of arguments" % size, b"runsys" + spread(size),
                     shell_line(spread(size)))
            for size in (497, 498, 600, 2000)
        ],
        sys_case("runsys.command", "quotes and backslashes consumed",
                 b'runsys echo "a  b" \\"c\\" d\\\\e', shell_line(b' echo a  b "c" d\\\\e')),
        sys_case("runsys.command", "code page 932: trail byte 5C before a quoted part",
                 b'runsys \x95\x5c"a b"', shell_line(b" \x95\x5ca b"), locale="ja_JP.UTF-8"),
        sys_case("runsys.command", "code page 932: trail byte 5C before a backslash quote",
                 b'runsys \x95\x5c\x5c"a', shell_line(b' \x95\x5c"a'), locale="ja_JP.UTF-8"),
        sys_case("runsys.command",
                 "code page 932: trail byte 9F, itself a lead byte, before a quote",
                 b'runsys \x82\x9f"a b"', shell_line(b" \x82\x9fa b"), locale="ja_JP.UTF-8"),
        # The guides' examples, and runsys started by a quoted path with a blank.
        *[
            sys_case("runsys.guide", typed.decode(), b"runsys " + typed, shell_line(b" " + passed))
            for typed, _, passed in GUIDE_EXAMPLES
        ],
        sys_case("runsys.guide", "quoted program name with a blank",
                 b'"C:\\My Tools\\runsys.exe" dir', shell_line(b" dir"),
                 app="C:\\My Tools\\runsys.exe", files={"C:\\My Tools\\runsys.exe": "runsys"}),
        # A real shell: Wine's cmd.exe as COMSPEC, a copy of it as command.com along PATH.
        *[
            sys_case("runsys.real-shell", name, line, files={SHELL: None, **files},
                     environment={key: value for key, value in {
                         "COMSPEC": "C:\\windows\\system32\\cmd.exe",
                         "PATH": "C:\\bin;C:\\windows\\system32;C:\\windows",
                         "SystemRoot": "C:\\windows", **environment}.items() if value is not None},
                     **expected)
            for name, line, files, environment, expected in [
                ("echo", b"runsys echo hi", {"C:\\bin\\command.com": CMD}, {},
                 dict(stdout=b"hi\r\n")),
                ("exit 5", b"runsys exit 5", {"C:\\bin\\command.com": CMD}, {}, dict(exit=5)),
                ("dir /w", b"runsys dir /w",
                 {"C:\\bin\\command.com": CMD, "C:\\tools\\marker.txt": b"x"}, {},
                 dict(stdout=None, stdout_has=b"marker.txt")),
                # No COMSPEC: cmd.exe is found along PATH, and the shells it starts find
                # command.com and then a batch file along PATH.
                ("no COMSPEC: a batch file along PATH", b"runsys hello there",
                 {"C:\\bin\\command.com": CMD, "C:\\bin\\hello.bat": b"@echo hello %1\r\n"},
                 {"COMSPEC": None}, dict(stdout=b"hello there\r\n")),
            ]
        ],
        # Damaged tables from the parent are not read: the shell still runs, and its table
        # holds runsys's own standard handles.
        *[
            sys_case("runsys.robust", name, b"runsys x", shell_line(b" x"),
                     env={"CHILD_EXIT": "7"}, exit=7, reserved=table, reserved_count=size,
                     children=[{"cmdline": shell_line(b" x"), "table_flags": (3, STANDARD_FLAGS),
                                "reserved_size": table_size(3), "table_std": (True, True, True)}])
            for name, table, size in [
                ("table count far beyond its bytes", table([(0x09, 0x100)] * 3, 0x7FFFFFFF),
                 None),
                ("table count negative", table([(0x09, 0x100)] * 3, -1), None),
                *[("table given as %d byte(s)" % size, table([(0x09, 0x100)] * 3), size)
                  for size in (1, 2, 3)],
            ]
        ],
        # A table of 2,100 entries: only the first 2,048 are read, so slot 2,047 reaches the
        # shell and slot 2,060 does not.
        sys_case("runsys.robust", "table entries past 2,048 are not taken", b"runsys x",
                 shell_line(b" x"),
                 reserved=table([(0x09, BAD_HANDLE) if i in (2047, 2060) else (0, ALL_ONES)
                                        for i in range(2100)]),
                 children=[{"table_flags": (2048, STANDARD_FLAGS + bytes(2044) + b"\x09"),
                            "reserved_size": table_size(2048)}]),
        # Command lines of 32,000 bytes (handed to the test parent in a file). The shell gets
        # the whole text; a line that would pass the system's limit of 32,766 characters
        # cannot start a shell: -1 and silence.
        sys_case("runsys.robust", "command line of 32,000 bytes",
                 b'"%s"' % RUNSYS.encode() + spread(32000 - len(RUNSYS) - 2),
                 shell_line(spread(32000 - len(RUNSYS) - 2)), module=SHELL_FILE,
                 environment=None, user_env={"ComSpec": SHELL}),
        sys_case("runsys.robust", "shell's command line beyond the limit",
                 b'"%s"' % RUNSYS.encode() + spread(32766 - len(RUNSYS) - 2),
                 environment=None, user_env={"ComSpec": SHELL}, exit=0xFFFFFFFF, children=[]),
        via("runvia.robust", "command line of 32,000 bytes",
            b'"%s"' % RUNVIA.encode() + spread(32000 - len(RUNVIA) - 2),
            b"C:\\COMMAND.COM C:\\ /C" + spread(32000 - len(RUNVIA) - 2)),
        via("runvia.robust", "interpreter's command line beyond the limit",
            b'"C:\\rv.exe"' + spread(32766 - 11), app="C:\\rv.exe",
            files={"C:\\rv.exe": "runvia"}, exit=0xFFFFFFFF, children=[]),
        via("runvia.robust", "a damaged handle table is not passed on", b"runvia x",
            interpreter_line(b"x"), reserved=table([(0x09, 0x100)] * 3, 0x7FFFFFFF)),
        # A parent's own table, naming the pipes it gives as standard handles: runsys takes
        # them as they are, in text mode, and the shell gets the same handles.
        sys_case("runsys.handles", "a parent's table of real pipes", b"runsys x", streams=PIPES,
                 parent_table=True,
                 children=[{"table_flags": (3, b"\x89\x89\x89"), "reserved_size": table_size(3),
                            "table_std": (True, True, True)}]),
        # Crossings between the builds (every other case runs one build alone): the other
        # build's parent starts these launchers, they start an interpreter of the other
        # width, and a table written at one width is read by a launcher of the other. Exit
        # codes keep all 32 bits; each table keeps its writer's width.
        via("cross", "runvia started by the other build's parent", b"runvia x",
            interpreter_line(b"x"), env={"CHILD_EXIT": "0xFFFFFFFE"}, exit=0xFFFFFFFE,
            parent="other"),
        via("cross", "runvia starts an interpreter of the other width", b"runvia x",
            interpreter_line(b"x"), files={INTERPRETER: OTHER_CHILD},
            env={"CHILD_EXIT": "0x80000001"}, exit=0x80000001),
        via("cross", "an interpreter of the other width crashes", b"runvia x",
            interpreter_line(b"x"), files={INTERPRETER: OTHER_CHILD}, env={"CHILD_CRASH": "1"},
            exit=0xC0000005),
        sys_case("cross", "runsys started by the other build's parent", b"runsys dir /w",
                 shell_line(b" dir /w"), module=SHELL_FILE, env={"CHILD_EXIT": "0xFFFFFFFF"},
                 exit=0xFFFFFFFF, parent="other"),
        sys_case("cross", "runsys starts a shell of the other width", b"runsys x",
                 files={SHELL: OTHER_CHILD}, env={"CHILD_EXIT": "0x7FFFFFFF"}, exit=0x7FFFFFFF,
                 children=[{"cmdline": shell_line(b" x"), "table_flags": (3, STANDARD_FLAGS),
                            "reserved_size": table_size(3), "table_std": (True, True, True)}]),
        sys_case("cross", "runsys reads the other width's table of real pipes", b"runsys x",
                 streams=PIPES, parent_table=True, parent="other",
                 children=[{"table_flags": (3, b"\x89\x89\x89"), "reserved_size": table_size(3),
                            "table_std": (True, True, True)}]),
        sys_case("cross", "the other width's runsys reads this width's table of real pipes",
                 b"runsys x", files={RUNSYS: "runsys.other"}, streams=PIPES, parent_table=True,
                 children=[{"table_flags": (3, b"\x89\x89\x89"),
                            "reserved_size": table_size(3, other_width),
                            "table_std": (True, True, True)}]),
    ]


