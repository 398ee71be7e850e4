#!/usr/bin/env python3
"""The self-test run as a user runs it, in a Wine prefix where nothing else has been placed.

    selftest_wine.py unpack CMAKE BUILD_DIR ZIP FOLDER
        builds the packages (the package target) and unpacks the self-test ZIP's top folder
        as FOLDER (anew), as a user unpacks it
    wine.py [--i386 WRAPPER] STATE -- selftest_wine.py run FOLDER RUN
        one run of the self-test, RUN its options below
    wine.py ... -- selftest_wine.py checks FOLDER [--windows VERSION] --run NAME RUN...
        the short runs, each from "--run NAME" to the next, one after another in one prefix,
        each in a copy of FOLDER of its own; Wine reports VERSION to every program of the
        prefix in all of them (unless a run names its own)

A RUN's options: [--windows win95|win10] [--replace FILE] [--replace-by NAME=OTHER]
[--plant ROWS] [--check CHECK] [--with-interpreter] [--expect-failure CHECK]
[--expect-pass CHECK] [--interpreter-there] [--autorun BYTES] [--console redirected|attended]:
it copies FOLDER into the prefix (with FILE put in place of the file of its name: a launcher
with a planted fault; with the package's OTHER in place of NAME; with the ROWS of PLANTED
added to its table), runs selftest.exe from there (with each --check as an argument: only
those checks run; --with-interpreter passed on) and checks that it passes (or, with
--expect-failure, that it fails and names each such CHECK, "GROUP: NAME", and nothing else,
while each --expect-pass CHECK passes), that no process of it is left and that nothing is at
C:\\COMMAND.COM afterwards. Always: each group's lines come together, the heading says
whether the programs are the release's files (a FAIL for each that is not: a replaced
launcher), and what the report says that its guides quote, both guides quote as it says it.
A report line "started again: ..." (the launcher started twice) becomes a "retry: " line.
With --interpreter-there, a file of the test's own lies at C:\\COMMAND.COM during the run:
the self-test must refuse --with-interpreter, with the lines its guides quote, and change
nothing, that file included. With --autorun, cmd.exe's AutoRun is set to a command of BYTES
bytes during the run: a failed check of the real cmd.exe names it whole. With --console, the
self-test runs in a terminal of its own (a console under Wine): "redirected", its output to a
file, it must end without a key; "attended", it must wait for a key, and end after one.
Before the first run and after the last, the prefix outside the copied folders must be the
same: the overlay's upper layer (every file the runs wrote, changed or removed) and the
registry.

The prefix's crash handling is put back to Wine's own default first (the shared template
turns the just-in-time debugger off): the self-test must start no debugger on a PC where one
is registered, and none may run at any time during the run.

With --windows, Wine reports that Windows version to every program of the prefix, as a PC
of that version does to all its programs (HKCU\\Software\\Wine, Version: set before the
"before" picture is taken; a run's own --windows is set before it and undone after it).
"""

import argparse
import hashlib
import os
import pty
import re
import select
import shutil
import stat
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

# The unpacked package in the prefix, in a folder whose name holds a blank and a byte of 0x80
# and above, as a user's folder may: the self-test must not depend on either.
FOLDER_NAME = "launchers self-test \u00e9"
TIMEOUT = 600  # seconds for the whole self-test: about a minute under the emulator

# Wine's own crash handling, as wineboot -i writes it into a new prefix (read there with reg
# query, in both registry views; the 32-bit programs' view is Wow6432Node): a crash starts
# winedbg, which writes its report into the crashed program's output and a key of its own
# into the registry.
AEDEBUG = "Software\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug"
CRASH_HANDLING = "".join(
    '[HKEY_LOCAL_MACHINE\\%s]\r\n"Debugger"="winedbg --auto %%ld %%ld"\r\n"Auto"="1"\r\n\r\n'
    % (AEDEBUG % view) for view in ("", "Wow6432Node\\"))
WINE_KEY = "HKCU\\Software\\Wine"  # its value Version: the Windows version every program sees
AUTORUN_KEY = "HKCU\\Software\\Microsoft\\Command Processor"

# What the report says that its guides quote: where the report says it, both guides must
# say it so too (after their own line breaks). The refusal of --with-interpreter, whole.
GUIDES = {"SELFTEST.txt": "ascii", "SELFTEST-ja.txt": "cp932"}
GUIDE_QUOTES = ["Both are the release's files", "is not the release's file",
                "which may be the cause", "started again:", "on every PC:"]

# Seconds a self-test is given to end once its report is written (a few process ends and
# the folder's removal), and that a waiting one must still be waiting after its prompt.
END_GRACE = 20
STILL_WAITING = 2

def unpack(cmake, build_dir, zip_name, folder):
    subprocess.run([cmake, "--build", build_dir, "--target", "package"],
                   stdout=subprocess.DEVNULL, check=True)
    folder = Path(folder)
    if folder.exists():
        shutil.rmtree(folder)
    top = Path(zip_name).stem + "/"
    with zipfile.ZipFile(Path(build_dir) / zip_name) as package:
        for entry in package.infolist():
            if not entry.filename.startswith(top):
                raise SystemExit("%s: %s lies outside %s" % (zip_name, entry.filename, top))
            path = folder / entry.filename[len(top):]
            if entry.is_dir():
                path.mkdir(parents=True, exist_ok=True)
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(package.read(entry))


def wine(args, timeout=300, **options):
    return subprocess.run([os.environ["WINE"], *args], stdin=subprocess.DEVNULL,
                          timeout=timeout, **options)


def quiet_wine(*args):
    """A reg command, which must succeed: it fails loudly, never tried again."""
    result = wine(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise SystemExit("wine %s: status %d: %s" % (" ".join(args), result.returncode,
                                                     result.stdout.decode(errors="replace")))


# The registry's own files: the wineserver rewrites them, with times of change, whenever it
# saves the registry, so the registry is compared key by key instead (registry_picture).
REGISTRY_FILES = {"system.reg", "user.reg", "userdef.reg"}
# Keys that Wine writes itself: it sets up the display's devices anew in the first session in
# which a console in a terminal waits for a key (a self-test started alone), rewriting the
# classes of display adapters and monitors (the time of setup among their values). Wine 10
# saves them under ControlSet001, to which CurrentControlSet is a link.
WINE_OWN_KEYS = tuple(
    r"[System\\%s\\Control\\Class\\{%s-E325-11CE-BFC1-08002BE10318}"
    % (control_set, device_class)
    for control_set in ("CurrentControlSet", "ControlSet001")
    for device_class in ("4D36E968", "4D36E96E"))


def files_picture(left_out):
    """What the runs so far changed in the prefix's files: the overlay's upper layer (every
    file written, changed or removed since the run began), but for the registry and the
    folders left_out (paths in the prefix). Each entry: kind and content."""
    upper = Path(os.environ["LAUNCHERS_WINE_UPPER"])
    picture = {}
    for root, folders, files in os.walk(upper):
        root = Path(root)
        inside = root.relative_to(upper)
        folders[:] = [f for f in folders if inside / f not in left_out]
        for name in folders + files:
            relative = inside / name
            if str(relative) in REGISTRY_FILES:
                continue
            info = (root / name).lstat()
            if stat.S_ISCHR(info.st_mode) and info.st_rdev == 0:
                picture[str(relative)] = "removed"  # a whiteout hides the template's entry
            elif stat.S_ISLNK(info.st_mode):
                picture[str(relative)] = "link " + os.readlink(root / name)
            elif stat.S_ISDIR(info.st_mode):
                picture[str(relative)] = "folder"
            else:
                digest = hashlib.sha256((root / name).read_bytes()).hexdigest()
                picture[str(relative)] = "file " + digest
    return picture


def registry_picture():
    """The registry as the wineserver saves it, its files read: each key and value once, with
    no times of change. The wineserver saves every key when it ends (else half a minute after
    a change), so it is ended, and started again as it was: kept running, with Wine's services
    started by a program of no output (they keep the standard handles of the program that
    starts them: a self-test's output pipe would never close)."""
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    subprocess.run([os.environ["WINESERVER"], "-k"], **quiet)
    subprocess.run([os.environ["WINESERVER"], "-w"], check=True, **quiet)
    subprocess.run([os.environ["WINESERVER"], "-p"], check=True, **quiet)
    wine(["cmd", "/c", "rem"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    picture = set()
    for name in sorted(REGISTRY_FILES):
        text = (Path(os.environ["WINEPREFIX"]) / name).read_bytes().decode("latin-1")
        key = None
        for line in re.sub(r"\\\n\s*", "", text).splitlines():  # a value's lines, joined
            if line.startswith("["):
                key = line[:line.rindex("]") + 1]  # without the time of change after it
                if not key.startswith(WINE_OWN_KEYS):
                    picture.add((name, key, ""))
            elif key and key.startswith(WINE_OWN_KEYS):
                continue
            elif line and not line.startswith(("#time=", ";;", "WINE REGISTRY")):
                picture.add((name, key, line))
    return picture


def differences(before, after):
    lines = []
    for name in sorted(set(before) | set(after)):
        if before.get(name) != after.get(name):
            lines.append("  %s: %s -> %s" % (name, before.get(name), after.get(name)))
    return lines


def registry_differences(before, after):
    lines = ["  %s %s: gone: %s" % entry for entry in sorted(before - after)]
    return lines + ["  %s %s: new: %s" % entry for entry in sorted(after - before)]


def import_registry(scratch, text):
    """Writes the keys and values of text (a .reg file's sections) in one reg import."""
    path = scratch / "settings.reg"
    path.write_bytes(("\ufeffWindows Registry Editor Version 5.00\r\n\r\n" + text)
                     .encode("utf-16-le"))
    quiet_wine("reg", "import", str(path))
    path.unlink()


def set_windows(version):
    """Wine reports version to every program of the prefix; None: Wine's own default."""
    if version:
        quiet_wine("reg", "add", WINE_KEY, "/v", "Version", "/d", version, "/f")
    else:
        quiet_wine("reg", "delete", WINE_KEY, "/v", "Version", "/f")


class DebuggerWatch(threading.Thread):
    """Looks through /proc (the sandbox's own processes) for a debugger while the self-test
    runs; one that came and went between two looks still leaves its key in the registry."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.seen = set()

    def run(self):
        while not self.stop.wait(0.1):
            self.seen |= processes(b"winedbg")


def row(name, *lines):
    """A row of the cases file, paths given with the byte 01 for the case's folder."""
    text = ["case planted " + name]
    for key, value in lines:
        text.append("%s %s" % (key, value.hex() if isinstance(value, bytes) else value))
    return "\r\n".join(text + ["end"]) + "\r\n"


def file_line(path, kind):
    return ("file", path.hex() + " " + kind)


RUNSYS = [("app", b"\x01\\tools\\runsys.exe"), ("line", b"runsys x"),
          file_line(b"\x01\\tools\\runsys.exe", "runsys")]

# runvia with the test child at C:\\COMMAND.COM sleeping, placed by --with-interpreter.
RUNVIA_WAITING = [("app", b"\x01\\tools\\runvia.exe"), ("line", b"runvia x"),
                  file_line(b"\x01\\tools\\runvia.exe", "runvia"),
                  ("needs-interpreter", "child"), ("env", b"CHILD_SLEEP_MS=600000"),
                  ("stream", "stdout pipe"), ("exit", "0")]

# Rows a test plants into the copied table, each of which the self-test must refuse, end or
# fail as the run expects.
PLANTED = {
    # Files and streams whose paths leave the case's folder: refused, nothing written.
    "escape": row("file outside its folder", *RUNSYS,
                  file_line(b"\x01\\..\\..\\escaped.txt", "data:78"), ("exit", "0")) +
              row("stream outside its folder", *RUNSYS,
                  ("stream", "stdout file:" + b"..\\..\\escaped.txt".hex()), ("exit", "0")),
    # A shell that outlives the limit: ended with the launcher, and the scratch folder goes.
    "hang": row("hangs", *RUNSYS,
                file_line(b"\x01\\shell\\child.exe", "child"),
                ("env", b"COMSPEC=\x01\\shell\\child.exe"), ("env", b"CHILD_SLEEP_MS=600000"),
                ("stream", "stdout pipe"), ("exit", "0"), ("time-limit", "5000")),
    # The interpreter outlives the limit: ended, and C:\\COMMAND.COM still removed at the end.
    "interpreter-hangs": row("interpreter hangs", *RUNVIA_WAITING, ("time-limit", "5000")),
    # Ctrl+C while the interpreter runs: the run stops, C:\\COMMAND.COM goes, the report says
    # so. The row after it must not run.
    "interrupt": row("interrupted", *RUNVIA_WAITING, ("time-limit", "3000"), ("interrupt", "")) +
                 row("after the interruption", *RUNSYS, ("exit", "1")),
    # A check of the real cmd.exe that fails: its FAIL names cmd.exe's AutoRun, where set.
    "real-shell-fails": row("real shell fails", *RUNSYS,
                            file_line(b"\x01\\shell\\cmd.exe", "cmd"),
                            ("env", b"COMSPEC=\x01\\shell\\cmd.exe"), ("stream", "stdout pipe"),
                            ("stdout", b"not what cmd.exe writes"), ("exit", "0")),
}


def processes(word):
    """The command lines of the sandbox's processes that hold word (Wine shows a Windows
    program's command line there)."""
    found = set()
    for entry in Path("/proc").iterdir():
        try:
            line = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if word in line.lower():
            found.add(line.replace(b"\0", b" ").decode(errors="replace").strip())
    return found


# What the report's heading says of the Windows that Wine plays.
HEADINGS = {"win10": "Windows 10.0 build ", "win95": "Windows 4.0 build "}


def prepare(scratch, windows):
    """Wine's own crash handling, and the Windows version every program sees."""
    settings = CRASH_HANDLING
    if windows:
        settings += '[%s]\r\n"Version"="%s"\r\n\r\n' % (
            WINE_KEY.replace("HKCU", "HKEY_CURRENT_USER"), windows)
    import_registry(scratch, settings)


def settings_problems(registry, windows):
    """What the prefix lacks of prepare's settings, by the registry's picture: without them
    the runs would check less than they say."""
    wanted = [("system.reg", "[%s]" % (AEDEBUG % view).replace("\\", "\\\\"),
               '"Debugger"="winedbg --auto %ld %ld"') for view in ("", "Wow6432Node\\")]
    if windows:
        wanted.append(("user.reg", "[Software\\\\Wine]", '"Version"="%s"' % windows))
    return ["the prefix is not as prepared: %s %s has no %s" % setting
            for setting in wanted if setting not in registry]


def pictures(left_out):
    started = time.monotonic()
    taken = files_picture(left_out), registry_picture()
    print("(pictures taken in %.1f s)" % (time.monotonic() - started))
    return taken


def picture_changes(left_out, before):
    """What changed in the prefix since before, but in the folders left_out; and the new
    picture."""
    after = pictures(left_out)
    changed = differences(before[0], after[0]) + registry_differences(before[1], after[1])
    if not changed:
        return [], after
    return ["the prefix changed outside the self-test's folders:\n" + "\n".join(changed)], after


def copy_package(package, folder, run):
    shutil.copytree(package, folder)
    for name in run.replace:
        shutil.copy(name, folder / Path(name).name)
    for pair in run.replace_by:
        name, other = pair.split("=", 1)
        shutil.copy(folder / other, folder / name)
    for name in run.plant:
        with open(folder / "selftest-cases.txt", "a", newline="") as cases:
            cases.write(PLANTED[name])


def replaced_launchers(run):
    names = [Path(name).name for name in run.replace]
    names += [pair.split("=", 1)[0] for pair in run.replace_by]
    return sorted({name for name in names if name in ("runvia.exe", "runsys.exe")})


def in_terminal(command, folder, output):
    """Runs command in a terminal of its own (Wine gives a console program a console there),
    its output into the file output where one is named. Where it asks for a key, it must
    still wait STILL_WAITING s later, and then gets one. Returns its exit status, whether it
    asked for a key, whether it got one, and the problems seen."""
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.chdir(folder)
            if output is not None:
                os.dup2(os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 1)
            os.execv(command[0], command)
        finally:
            os._exit(127)
    shown, problems = b"", []
    report = folder / "selftest-report.txt"
    written = prompted = key_sent = None  # when each happened
    deadline = time.monotonic() + TIMEOUT
    while True:
        if select.select([terminal], [], [], 0.2)[0]:
            try:
                shown += os.read(terminal, 65536)
            except OSError:  # the terminal's other end is closed: the program has ended
                pass
        ended, wait_status = os.waitpid(pid, os.WNOHANG)
        if ended:
            break
        now = time.monotonic()
        written = written or (report.exists() and now)
        prompted = prompted or (b"Press a key" in shown and now)
        if key_sent is None:
            if written and now > written + END_GRACE:
                problems.append("it did not end within %d s of writing its report: it waits for "
                                "a key%s" % (END_GRACE, "" if prompted else " it did not ask for"))
            elif now > deadline:
                problems.append("no answer within %d s" % TIMEOUT)
            elif not (prompted and now > prompted + STILL_WAITING):
                continue
            os.write(terminal, b"x")
            key_sent, deadline = now, now + END_GRACE
        elif now > deadline:
            problems.append("it did not end within %d s of a key" % END_GRACE)
            os.kill(pid, 9)
    os.close(terminal)
    return os.waitstatus_to_exitcode(wait_status), bool(prompted), bool(key_sent), problems


def loader(program):
    """Wine's loader of the program's width. Started by the 64-bit one, a 32-bit program
    shares its console with a process of Wine's that waits for it: it is not alone there, as
    it is when a user starts it with a double click."""
    data = program.read_bytes()
    header = int.from_bytes(data[0x3C:0x40], "little")
    i386 = data[header + 4:header + 6] == b"\x4c\x01"
    return str(Path(os.environ["WINE"]).with_name("wine")) if i386 else os.environ["WINE"]


def console_run(folder, arguments, mode):
    """The self-test in a terminal, its output redirected to a file or not; its exit status,
    its report (the file's text, where its output went to the terminal) and the problems."""
    program = folder / "selftest.exe"
    command = [loader(program), "C:\\%s\\selftest.exe" % folder.name, *arguments]
    output = None
    if mode == "redirected":
        output = Path(os.environ["LAUNCHERS_WINE_STATE"]) / "redirected-output.txt"
    status, prompted, key_sent, problems = in_terminal(command, folder, output)
    if mode == "redirected":
        written = output.read_bytes()
        output.unlink()
        if prompted or b"Press a key" in written:
            problems.append("it asked for a key with its output redirected to a file")
        return status, written, problems
    if not prompted:
        problems.append("it did not ask for a key, alone in its console with nothing "
                        "redirected")
    elif not key_sent:
        problems.append("it ended without waiting for the key it asked for")
    report = folder / "selftest-report.txt"
    return status, report.read_bytes() if report.exists() else b"", problems


def guide_texts(folder):
    """Both guides' texts, each with its line breaks and runs of blanks made one blank."""
    return {name: " ".join((folder / name).read_bytes().decode(encoding).split())
            for name, encoding in GUIDES.items()}


def quotes_problems(folder, quoted):
    problems = []
    for name, text in guide_texts(folder).items():
        problems += ["%s does not say %r as the report does" % (name, quote)
                     for quote in quoted if " ".join(quote.split()) not in text]
    return problems


def one_run(prefix, package, folder, run):
    """Runs the self-test in folder as run says and checks what it did; its problems."""
    interpreter = prefix / "drive_c" / "COMMAND.COM"
    ours = b"a file of the test's own: the self-test must leave it as it is\r\n"
    if run.interpreter_there:
        interpreter.write_bytes(ours)
    if run.autorun:
        # A command of that many bytes that does nothing ("rem"), then taken away again.
        autorun = "rem " + "x" * (run.autorun - 4)
        quiet_wine("reg", "add", AUTORUN_KEY, "/v", "AutoRun", "/d", autorun, "/f")
    if run.own_windows:
        set_windows(run.windows)
    arguments = (["--with-interpreter"] if run.with_interpreter else []) + run.arguments
    started = time.monotonic()
    watch = DebuggerWatch()
    watch.start()
    problems = []
    if run.console:
        returncode, stdout, problems = console_run(folder, arguments, run.console)
    else:
        result = wine(["C:\\%s\\selftest.exe" % folder.name, *arguments], cwd=folder,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        returncode, stdout = result.returncode, result.stdout
        if result.stderr.strip():
            print(result.stderr.decode(errors="replace"), file=sys.stderr)
    took = time.monotonic() - started
    watch.stop.set()
    watch.join()
    if run.own_windows:
        set_windows(run.prefix_windows)
    if run.autorun:
        quiet_wine("reg", "delete", AUTORUN_KEY, "/f")
    output = stdout.decode("cp1252", errors="replace")
    print(output, end="")
    print("(the self-test took %.1f s)" % took)

    problems += ["a debugger ran: %s" % line for line in sorted(watch.seen)]
    lines = output.splitlines()
    shipped = {p.name for p in Path(package).iterdir()}
    # Every process of a case ends with it, even one its time limit ended: none of the test
    # child's, by its Windows path (the drivers' own command lines name it with slashes).
    problems += ["still running: %s" % line for line in sorted(processes(b"\\child.exe"))]
    if run.interpreter_there:
        # Refused with the lines the guides quote: nothing run, nothing written, the file
        # left as it was.
        if not interpreter.exists() or interpreter.read_bytes() != ours:
            problems.append("C:\\COMMAND.COM, placed by the test, was changed")
        interpreter.unlink(missing_ok=True)
        if returncode != 2:
            problems.append("exit status %d, expected 2 (refused)" % returncode)
        if not any("C:\\COMMAND.COM is there already" in line for line in lines):
            problems.append("no line says C:\\COMMAND.COM is there already")
        if any(line.startswith(("PASS ", "FAIL ")) for line in lines):
            problems.append("checks ran, though the option was refused")
        problems += quotes_problems(folder, [line for line in lines if line.strip()])
        left = sorted(p.name for p in folder.iterdir() if p.name not in shipped)
        if left:
            problems.append("written in its folder: %s" % ", ".join(left))
        return problems
    if interpreter.exists() or interpreter.is_symlink():
        problems.append("C:\\COMMAND.COM is still there")
    report = folder / "selftest-report.txt"
    if run.console != "attended" and (not report.exists() or report.read_bytes() != stdout):
        problems.append("selftest-report.txt is not what the console showed")
    left = sorted(p.name for p in folder.iterdir()
                  if p.name not in {*shipped, "selftest-report.txt"})
    if left:
        problems.append("left in its folder: %s" % ", ".join(left))
    if not lines or not lines[-1].endswith(" skipped"):
        problems.append("no summary line at the end")
    # A replaced launcher is no longer the release's file: the heading's FAIL names it.
    replaced = replaced_launchers(run)
    expect_failure = run.expect_failure + ["package: %s is not the release's file" % name
                                           for name in replaced]
    if not replaced and not any(line.startswith("Both are the release's files")
                                for line in lines):
        problems.append("the heading does not say both programs are the release's files")
    if not expect_failure:
        if returncode != 0:
            problems.append("exit status %d, expected 0" % returncode)
    elif returncode == 0:
        problems.append("exit status 0, expected a failure")
    for check in expect_failure:
        if not any(line.startswith("FAIL " + check) for line in lines):
            problems.append("no FAIL line for %s" % check)
    unexpected = [line for line in lines if line.startswith("FAIL ")
                  and not any(line.startswith("FAIL " + check) for check in expect_failure)]
    problems += ["an unexpected %s" % line for line in unexpected]
    for check in run.expect_pass:
        if ("PASS " + check) not in lines:
            problems.append("no PASS line for %s" % check)
    for check in run.expect_absent:
        if any(check in line for line in lines):
            problems.append("a line names %s" % check)
    if run.autorun and not any(line.endswith("AutoRun): " + autorun) for line in lines):
        problems.append("no line names the AutoRun of %d bytes whole" % run.autorun)
    for text in run.expect_text:
        if not any(text in line for line in lines):
            problems.append("no line says %r" % text)
    for check in run.expect_skip:
        if not any(line.startswith("SKIP ") and check in line for line in lines):
            problems.append("no SKIP line saying %r" % check)
    windows = run.windows
    if windows in HEADINGS and not any(line.startswith(HEADINGS[windows]) for line in lines):
        problems.append("the heading does not say %r" % HEADINGS[windows])
    # Each group's lines together: once a group's lines end, none of it comes later.
    groups = [line.split(" ", 2)[1].rstrip(":") for line in lines
              if line.startswith(("PASS ", "FAIL "))]
    done = set()
    for before, group in zip([None] + groups, groups):
        if group != before and group in done:
            problems.append("the lines of %s are not together" % group)
        done.add(group)
    problems += quotes_problems(folder, [quote for quote in GUIDE_QUOTES if quote in output])
    # A launcher that Windows could not start at once, and the self-test started again.
    result_line = None
    for line in lines:
        if line.startswith(("PASS ", "FAIL ")):
            result_line = line
        elif line.strip().startswith("started again:"):
            print("retry: selftest.exe %s: %s" % (result_line, line.strip()))
    return problems


def pictures_catch(left_out, last):
    """The pictures see what they exist for: changes planted after the last run, each of
    which they must show. A file written, one of Wine's changed and another removed (a
    whiteout in the upper layer), and a registry value."""
    prefix = Path(os.environ["WINEPREFIX"])
    (prefix / "drive_c" / "planted.txt").write_bytes(b"planted\r\n")
    with open(prefix / "drive_c" / "windows" / "win.ini", "ab") as ini:
        ini.write(b"; planted\r\n")
    (prefix / "drive_c" / "windows" / "system.ini").unlink()
    quiet_wine("reg", "add", "HKCU\\Software\\Planted", "/v", "planted", "/d", "1", "/f")
    shown = "\n".join(picture_changes(left_out, last)[0])
    return ["the pictures miss a change planted: %s" % change for change in (
        "drive_c/planted.txt: None -> file", "drive_c/windows/win.ini: None -> file",
        "drive_c/windows/system.ini: None -> removed", "user.reg [Software\\\\Planted]: new")
        if change not in shown]


def run(package, options):
    """A full run: the package alone in the prefix."""
    prefix = Path(os.environ["WINEPREFIX"])
    scratch = Path(os.environ["LAUNCHERS_WINE_STATE"]) / "selftest-pictures"
    scratch.mkdir(parents=True, exist_ok=True)
    prepare(scratch, options.windows)
    options.own_windows, options.prefix_windows = False, options.windows
    folder = prefix / "drive_c" / FOLDER_NAME
    copy_package(package, folder, options)
    left_out = {folder.relative_to(prefix)}
    before = pictures(left_out)
    problems = settings_problems(before[1], options.windows)
    problems += one_run(prefix, package, folder, options)
    problems += picture_changes(left_out, before)[0]
    for problem in problems:
        print("selftest_wine.py: " + problem)
    return 1 if problems else 0


def checks(package, windows, runs):
    """The short runs in one prefix, each in a folder of its own, the pictures taken once."""
    prefix = Path(os.environ["WINEPREFIX"])
    scratch = Path(os.environ["LAUNCHERS_WINE_STATE"]) / "selftest-pictures"
    scratch.mkdir(parents=True, exist_ok=True)
    prepare(scratch, windows)
    folders = {}
    for run in runs:
        run.own_windows = run.windows is not None and run.windows != windows
        run.windows, run.prefix_windows = run.windows or windows, windows
        folders[run.name] = prefix / "drive_c" / ("%s %s" % (FOLDER_NAME, run.name))
        copy_package(package, folders[run.name], run)
    left_out = {folder.relative_to(prefix) for folder in folders.values()}
    before = pictures(left_out)
    failed = []
    for problem in settings_problems(before[1], windows):
        print("selftest_wine.py: " + problem)
        failed.append("prepare")
    for run in runs:
        print("=== %s" % run.name)
        problems = one_run(prefix, package, folders[run.name], run)
        for problem in problems:
            print("selftest_wine.py: %s: %s" % (run.name, problem))
        if problems:
            failed.append(run.name)
    problems, after = picture_changes(left_out, before)
    problems += pictures_catch(left_out, after)
    for problem in problems:
        print("selftest_wine.py: " + problem)
    for run in runs:
        print("%s %s" % ("FAIL" if run.name in failed else "PASS", run.name))
    return 1 if failed or problems else 0


def run_options(parser):
    parser.add_argument("--windows", help="the Windows version Wine reports, e.g. win95")
    parser.add_argument("--replace", action="append", default=[], metavar="FILE",
                        help="put FILE in place of the package's file of that name")
    parser.add_argument("--replace-by", action="append", default=[], metavar="NAME=OTHER",
                        help="put the package's file OTHER in place of its file NAME")
    parser.add_argument("--expect-failure", action="append", default=[], metavar="CHECK",
                        help="the self-test must fail and name this check (GROUP: NAME)")
    parser.add_argument("--expect-pass", action="append", default=[], metavar="CHECK",
                        help="this check must pass (GROUP: NAME)")
    parser.add_argument("--expect-absent", action="append", default=[], metavar="CHECK",
                        help="no line may name this check (it must not run)")
    parser.add_argument("--expect-text", action="append", default=[], metavar="TEXT",
                        help="a line must hold this text")
    parser.add_argument("--expect-skip", action="append", default=[], metavar="TEXT",
                        help="a SKIP line must hold this text")
    parser.add_argument("--plant", action="append", default=[], choices=sorted(PLANTED),
                        help="add these rows to the copied table (group \"planted\")")
    parser.add_argument("--check", action="append", default=[], dest="arguments",
                        help="run only this check or group (GROUP or GROUP: NAME)")
    parser.add_argument("--with-interpreter", action="store_true",
                        help="pass --with-interpreter to the self-test")
    parser.add_argument("--interpreter-there", action="store_true",
                        help="a file lies at C:\\COMMAND.COM: the option must be refused")
    parser.add_argument("--autorun", type=int, default=0, metavar="BYTES",
                        help="cmd.exe's AutoRun set to a command of BYTES bytes during the run")
    parser.add_argument("--console", choices=["redirected", "attended"],
                        help="in a terminal: its output to a file (it must not wait for a "
                             "key), or nothing redirected (it must)")
def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("unpack")
    for name in ("cmake", "build_dir", "zip", "folder"):
        make.add_argument(name)
    check = commands.add_parser("run")
    check.add_argument("package")
    run_options(check)
    short = commands.add_parser("checks")
    short.add_argument("package")
    short.add_argument("--windows", help="the Windows version Wine reports in all runs")
    short.epilog = "then, for each run: --run NAME and its options, as run's"
    # The runs, each from its "--run NAME" to the next, are cut off before the rest is read.
    words = sys.argv[1:]
    first = words.index("--run") if "--run" in words else len(words)
    words, run_words = words[:first], words[first:]
    options = parser.parse_args(words)
    if options.command == "unpack":
        unpack(options.cmake, options.build_dir, options.zip, options.folder)
        return 0
    if options.command == "run" and not run_words:
        return run(options.package, options)
    one = argparse.ArgumentParser(prog="selftest_wine.py checks ... --run NAME")
    one.add_argument("name")
    run_options(one)
    runs, words = [], run_words
    if options.command != "checks" or not words:
        parser.error("--run NAME goes with checks, and checks needs it")
    while words:
        end = words.index("--run", 1) if "--run" in words[1:] else len(words)
        runs.append(one.parse_args(words[1:end]))
        words = words[end:]
    if len({run.name for run in runs}) != len(runs):
        parser.error("checks: two runs of one name")
    return checks(options.package, options.windows, runs)


if __name__ == "__main__":
    sys.exit(main())
