#!/usr/bin/env python3
"""End-to-end tests of the launchers, run under Wine in a private prefix.

    e2e.py --state DIR --child EXE --parent EXE --launcher NAME=EXE... COMMAND

COMMAND is one of
    setup          make the prefix template once, copy it to a fresh prefix, start its server
    run [GROUP...] run the cases of the groups (all when none is named)
    cleanup        stop the prefix's server

Every case is one launch through the test parent (parent.exe), which passes the exact
command-line bytes and reports all 32 bits of the exit code. The test child (child.exe),
placed where the launcher looks for its interpreter, appends a record of what it received
to a report file. A case is a row of CASES; adding a launcher's cases is adding rows.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
CASE_TIMEOUT = 60  # seconds for one launch; a hang fails the case instead of the run


# ---------------------------------------------------------------------------------------
# The cases

# What can be placed at a path in the prefix (Case.files): the name of a launcher given
# with --launcher, or one of these.
CHILD = "child"  # the test child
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
    # Expected: all 32 bits of the exit code, the bytes that came through the pipes
    # (None: not checked), and a list of child records, each a dict of the fields to check
    # (see parse_reports); [] means no child was started.
    exit: int = 0
    stdout: bytes = b""
    stderr: bytes = b""
    children: list = None


def shift_jis(hex_text):
    return bytes.fromhex(hex_text)


PROGRAM_LAUNCHER = shift_jis(
    "83 76 83 8D 83 4F 83 89 83 80 8B 4E 93 AE 83 76 83 8D 83 4F 83 89 83 80"
)
COMMAND_LINE = shift_jis("83 52 83 7D 83 93 83 68 83 89 83 43 83 93")
APPENDED_AFTER = shift_jis(
    "82 CC 8C E3 82 C9 81 41 83 52 83 7D 83 93 83 68 83 89 83 43 83 93"
    "82 C5 8E 77 92 E8 82 B3 82 EA 82 BD"
)
AND_RUN = shift_jis(
    "83 70 83 89 83 81 81 5B 83 5E 82 F0 95 74 82 AF 82 C4 8E C0 8D 73 82 B5 82 DC 82 B7"
)
REFERENCE_MARK = shift_jis("81 A6")

RUNVIA_BANNER = b"".join(
    [
        PROGRAM_LAUNCHER + b"(^^;  Version 1.00\r\n",
        b"Copyright (C) 2026 The runvia developers. Free to use, copy and change.\r\n\r\n",
        b" Usage : RUNVIA [" + COMMAND_LINE + b"]\r\n\r\n",
        REFERENCE_MARK + b'"C:\\COMMAND.COM C:\\ /C" ' + APPENDED_AFTER + b"\r\n",
        b"  " + AND_RUN + b"\r\n",
    ]
)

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


RUNSYS_BANNER = b"".join(
    [
        PROGRAM_LAUNCHER + b"(^^; for Windows95  Version 1.00\r\n",
        b"Copyright (C) 2026 The runsys developers. Free to use, copy and change.\r\n\r\n",
        b" Usage : RUNSYS [" + COMMAND_LINE + b"]\r\n\r\n",
        REFERENCE_MARK + b'"COMMAND.COM /C" ' + APPENDED_AFTER + b"\r\n",
        b"  " + AND_RUN + b"\r\n",
    ]
)

RUNSYS = "C:\\tools\\runsys.exe"
SHELL = "C:\\WINDOWS\\COMMAND.COM"


def sys_case(group, name, line, child_line=None, **fields):
    """A runsys case: the launcher at C:\\tools (its current directory too), COMSPEC naming
    the test child at C:\\WINDOWS\\COMMAND.COM and PATH C:\\windows, unless fields say
    otherwise; with child_line, one child expected with that command line."""
    files = {RUNSYS: "runsys", SHELL: CHILD}
    files.update(fields.pop("files", {}))
    fields.setdefault("environment", {"COMSPEC": SHELL, "PATH": "C:\\windows"})
    fields.setdefault("cwd", "C:\\tools")
    if child_line is not None:
        fields.setdefault("children", [{"cmdline": child_line}])
    return Case(group, name, line, fields.pop("app", RUNSYS), files, **fields)


FORTY = b" ".join(b"arg%d" % i + b"x" * i for i in range(40))

CASES = [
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
    # Code page 932: a lead byte takes the backslash after it along.
    via("runvia.cp932", "trail byte 5C before a quoted part", b'runvia \x95\x5c"a b"',
        interpreter_line(b"\x95\x5ca b"), locale="ja_JP.UTF-8"),
    via("runvia.cp932", "trail byte 5C before a backslash quote", b'runvia \x95\x5c\x5c"a',
        interpreter_line(b'\x95\x5c"a'), locale="ja_JP.UTF-8"),
    # Exit codes pass through, all 32 bits.
    *[
        via("runvia.exit", "exit 0x%08X" % code, b"runvia x", interpreter_line(b"x"),
            env={"CHILD_EXIT": "0x%X" % code}, exit=code)
        for code in (0, 3, 0x80000000, 0xFFFFFFFF)
    ],
    via("runvia.exit", "interpreter crashes", b"runvia x", interpreter_line(b"x"),
        env={"CHILD_CRASH": "1"}, exit=0xC0000005),
    # No interpreter to start: -1, silence, no child, and no other place searched.
    via("runvia.no-interpreter", "missing", b"runvia x", exit=0xFFFFFFFF, children=[],
        files={INTERPRETER: None, "C:\\windows\\COMMAND.COM": CHILD,
               "C:\\tools\\COMMAND.COM": CHILD},
        cwd="C:\\tools", env={"COMSPEC": "C:\\tools\\COMMAND.COM"}),
    via("runvia.no-interpreter", "a directory", b"runvia x", exit=0xFFFFFFFF, children=[],
        files={INTERPRETER: DIR}),
    # A real interpreter: Wine's cmd.exe accepts "C:\ /C command".
    via("runvia.shell", "echo", b"runvia echo hi", files={INTERPRETER: CMD}, stdout=b"hi\r\n"),
    via("runvia.shell", "exit 7", b"runvia exit 7", files={INTERPRETER: CMD}, exit=7),
    # runsys: the banner, the shell from COMSPEC, the fallback shell by Windows family.
    sys_case("runsys.banner", "no arguments", b"runsys", exit=1, stderr=RUNSYS_BANNER, children=[]),
    sys_case("runsys.banner", "blanks only", b"runsys  \t", exit=1, stderr=RUNSYS_BANNER,
             children=[]),
    sys_case("runsys.shell", "COMSPEC names the shell", b"runsys dir /w",
             b"C:\\WINDOWS\\COMMAND.COM /c command.com /c dir /w"),
    # The inherited handle table: the count, then one flag byte per standard handle
    # (0xC1 a character device, 0x81 a disk file, 0x89 a pipe).
    sys_case("runsys.shell", "handle table, output to a file", b"runsys x",
             streams={"stdout": "file:out.txt", "stderr": "pipe"}, stdout=None,
             children=[{"table_flags": (3, b"\xc1\x81\x89")}]),
    sys_case("runsys.shell", "handle table, output to a pipe", b"runsys x",
             children=[{"table_flags": (3, b"\xc1\x89\x89")}]),
    sys_case("runsys.shell", "COMSPEC file missing: cmd.exe along PATH", b"runsys dir",
             b"cmd.exe /c command.com /c dir", files={SHELL: None, "C:\\bin\\cmd.exe": CHILD},
             environment={"COMSPEC": SHELL, "PATH": "C:\\bin"}),
    sys_case("runsys.shell", "no COMSPEC on the Windows 95 family: command.com along PATH",
             b"runsys dir", b"command.com /c command.com /c dir", app="C:\\tools\\runsys95.exe",
             files={"C:\\tools\\runsys95.exe": "runsys", "C:\\bin\\command.com": CHILD},
             versions={"runsys95.exe": "win95"}, environment={"PATH": "C:\\bin"}),
    sys_case("runsys.shell", "no shell at all", b"runsys dir", files={SHELL: None},
             environment={"COMSPEC": SHELL, "PATH": "C:\\bin"}, exit=0xFFFFFFFF, children=[]),
    *[
        sys_case("runsys.exit", "exit 0x%08X" % code, b"runsys x",
                 b"C:\\WINDOWS\\COMMAND.COM /c command.com /c x", env={"CHILD_EXIT": "0x%X" % code},
                 exit=code)
        for code in (0, 3, 0x80000000, 0xFFFFFFFF)
    ],
]


# ---------------------------------------------------------------------------------------
# Wine


def windows_path(path):
    """The Windows name of a Linux path, through Wine's drive Z:."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class Prefix:
    def __init__(self, state):
        self.state = Path(state).resolve()
        self.template = self.state / "template"
        self.root = self.state / "prefix"
        self.work = self.state / "work"

    def env(self, prefix=None, extra=None):
        dropped = ("WINE", "LC_", "DISPLAY", "WAYLAND")  # no window, no stray prefix or locale
        env = {k: v for k, v in os.environ.items() if not k.startswith(dropped)}
        env.update(
            WINEPREFIX=str(prefix or self.root),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=",  # no Mono or Gecko installers
            LC_ALL="C.UTF-8",
        )
        env.setdefault("HOME", str(self.state))
        env.update(extra or {})
        return env

    def wine(self, args, prefix=None, extra=None, timeout=120, **kwargs):
        return subprocess.run([WINE, *args], env=self.env(prefix, extra), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout,
                              check=True, **kwargs)

    def server(self, flag, prefix=None):
        subprocess.run([WINESERVER, flag], env=self.env(prefix), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def c_path(self, path):
        """The Linux path of a C: path, matching existing names without regard to case as
        Wine does (C:\\WINDOWS is the prefix's windows folder)."""
        assert path[:3].upper() == "C:\\", path
        target = self.root / "drive_c"
        for name in path[3:].split("\\"):
            if not (target / name).exists() and target.is_dir():
                name = next((n for n in os.listdir(target) if n.lower() == name.lower()), name)
            target = target / name
        return target

    def make_template(self):
        version = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
        stamp = self.template / ".made-by"
        if stamp.exists() and stamp.read_text() == version:
            return
        shutil.rmtree(self.template, ignore_errors=True)
        self.template.mkdir(parents=True)
        self.wine(["wineboot", "-i"], prefix=self.template)
        # A crash must end the process, not start the debugger and hang.
        self.wine(["reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug",
                   "/v", "Debugger", "/d", "no-debugger-here.exe", "/f"], prefix=self.template)
        self.wine(["reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug",
                   "/v", "Auto", "/d", "1", "/f"], prefix=self.template)
        self.server("-w", prefix=self.template)  # the registry is saved when the server ends
        stamp.write_text(version)

    def setup(self, child):
        self.make_template()
        self.server("-k")  # a server left over from an interrupted run of ours
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)
        subprocess.run(["cp", "-a", str(self.template), str(self.root)], check=True)
        self.work.mkdir(parents=True)
        self.server("-p")
        # The first process starts Wine's services; they keep the handles they inherit.
        self.wine([str(child)])

    def cleanup(self):
        if self.root.exists():
            self.server("-k")


# ---------------------------------------------------------------------------------------
# Running a case


def hex_arg(text):
    return (text.encode() if isinstance(text, str) else text).hex()


def parse_parent_output(text):
    result = {}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        result[key] = value
    return result


def parse_reports(data):
    """The child's records: cmdline, module, cwd (bytes), env (dict of bytes), reserved
    (count, bytes or None), table_flags (the slot count and the flag bytes of an inherited
    handle table), and for each standard handle NAME_handle and NAME_type."""
    records = []
    for line in data.decode("ascii").splitlines():
        key, _, value = line.partition(" ")
        if key == "child":
            record = {}
        elif key == "end":
            records.append(record)
        elif key in ("cmdline", "module", "cwd"):
            record[key] = bytes.fromhex(value)
        elif key == "env":
            entries = bytes.fromhex(value).split(b"\0")
            record[key] = dict(e.partition(b"=")[::2] for e in entries if e)
        elif key == "reserved":
            count, table = value.split(" ")
            record[key] = (int(count), None if table == "-" else bytes.fromhex(table))
            if record[key][1] is not None and len(record[key][1]) >= 4:
                slots = int.from_bytes(record[key][1][:4], "little")
                record["table_flags"] = (slots, record[key][1][4 : 4 + slots])
        elif key in ("stdin", "stdout", "stderr"):
            handle, kind = value.split(" ")
            record[key + "_handle"] = int(handle, 16)
            record[key + "_type"] = None if kind == "-" else int(kind)
    return records


class Runner:
    def __init__(self, prefix, child, parent, launchers):
        self.prefix = prefix
        self.child = Path(child)
        self.parent = Path(parent)
        self.launchers = launchers
        self.versions_set = set()

    def place(self, path, what):
        target = self.prefix.c_path(path)
        self.remove(path)
        if what is None:
            return
        target.parent.mkdir(parents=True, exist_ok=True)
        if what == DIR:
            target.mkdir()
        elif what == CMD:
            shutil.copy(self.prefix.c_path("C:\\windows\\system32\\cmd.exe"), target)
        else:
            shutil.copy(self.child if what == CHILD else self.launchers[what], target)

    def remove(self, path):
        target = self.prefix.c_path(path)
        if target.is_dir() and not target.is_symlink():
            shutil.rmtree(target)
        elif target.exists() or target.is_symlink():
            target.unlink()

    def set_version(self, exe, version):
        if (exe, version) in self.versions_set:
            return
        key = "HKCU\\Software\\Wine\\AppDefaults\\" + exe
        self.prefix.wine(["reg", "add", key, "/v", "Version", "/d", version, "/f"])
        self.versions_set.add((exe, version))

    def run(self, case, scratch):
        scratch.mkdir(parents=True)
        report = scratch / "report.txt"
        child_env = {"CHILD_REPORT": windows_path(report)}
        for path, what in case.files.items():
            self.place(path, what)
        for exe, version in case.versions.items():
            self.set_version(exe, version)
        args = [str(self.parent), "--app", hex_arg(case.app)]
        for stream, spec in case.streams.items():
            if spec.startswith("file:"):
                spec = "file:" + hex_arg(windows_path(scratch / spec[5:]))
            args += ["--" + stream, spec]
        if case.environment is not None:
            block = {**case.environment, **case.env, **child_env}
            entries = [("%s=%s" % item).encode() for item in block.items()]
            args += ["--env", b"\0".join(entries).hex()]
        if case.cwd is not None:
            args += ["--cwd", hex_arg(case.cwd)]
        if case.reserved is not None:
            args += ["--reserved", case.reserved.hex() or "-"]
        if case.reserved_count is not None:
            args += ["--cb", str(case.reserved_count)]
        args.append(case.line.hex())

        extra = {"LC_ALL": case.locale, **child_env, **case.env}
        out_path, err_path = scratch / "parent.out", scratch / "parent.err"
        try:
            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                # Output goes to files and the wait is for the process: Wine's services may
                # hold inherited pipes open long after the parent has ended.
                process = subprocess.Popen([WINE, *args], env=self.prefix.env(extra=extra),
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=err)
                try:
                    process.wait(timeout=CASE_TIMEOUT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    return ["no answer within %d s" % CASE_TIMEOUT]
        finally:
            for path in case.files:
                self.remove(path)
        return self.check(case, out_path.read_text(errors="replace"), err_path.read_bytes(), report)

    def check(self, case, out, err, report):
        parent = parse_parent_output(out)
        if "exit" not in parent:
            return ["the parent reported no exit code: %r %r" % (out, err)]
        problems = []
        exit_code = int(parent["exit"], 16)
        if exit_code != case.exit:
            problems.append("exit code 0x%08X, expected 0x%08X" % (exit_code, case.exit))
        for stream in ("stdout", "stderr"):
            expected = getattr(case, stream)
            if expected is not None and stream in parent:
                got = bytes.fromhex(parent[stream])
                if got != expected:
                    problems.append("%s %r, expected %r" % (stream, got, expected))
        if case.children is not None:
            records = parse_reports(report.read_bytes()) if report.exists() else []
            if not case.children and report.exists():
                problems.append("a child was started: %r" % records)
            elif len(records) != len(case.children):
                problems.append("%d children reported, expected %d: %r"
                                % (len(records), len(case.children), records))
            for record, expected in zip(records, case.children):
                for key, value in expected.items():
                    if key == "env_has":
                        got = {k: record["env"].get(k) for k in value}
                    else:
                        got = record.get(key)
                    if got != value:
                        problems.append("child %s %r, expected %r" % (key, got, value))
        return problems


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True, help="where the prefixes and scratch files go")
    parser.add_argument("--child", required=True)
    parser.add_argument("--parent", required=True)
    parser.add_argument("--launcher", action="append", default=[], help="NAME=EXE")
    parser.add_argument("command", choices=["setup", "run", "cleanup"])
    parser.add_argument("groups", nargs="*")
    options = parser.parse_args()
    prefix = Prefix(options.state)

    if options.command == "setup":
        prefix.setup(options.child)
        return 0
    if options.command == "cleanup":
        prefix.cleanup()
        return 0

    if not prefix.root.exists():
        sys.exit("no prefix at %s: run setup first" % prefix.root)
    launchers = dict(item.split("=", 1) for item in options.launcher)
    groups = options.groups or sorted({case.group for case in CASES})
    runner = Runner(prefix, options.child, options.parent, launchers)
    failures = 0
    for group in groups:
        cases = [case for case in CASES if case.group == group]
        if not cases:
            sys.exit("no cases in group %s" % group)
        for index, case in enumerate(cases):
            scratch = prefix.work / group / str(index)
            shutil.rmtree(scratch, ignore_errors=True)
            started = time.monotonic()
            problems = runner.run(case, scratch)
            took = time.monotonic() - started
            print("%s %s: %s (%.2f s)" % ("FAIL" if problems else "ok  ", group, case.name, took))
            for problem in problems:
                print("     " + problem)
            failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
