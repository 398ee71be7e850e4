#!/usr/bin/env python3
"""The self-test run as a user runs it, in a Wine prefix where nothing else has been placed.

    selftest_wine.py unpack CMAKE BUILD_DIR ZIP FOLDER
        builds the packages (the package target) and unpacks the self-test ZIP's top folder
        as FOLDER (anew), as a user unpacks it
    wine.py run --template T --state S [--need-32bit] -- selftest_wine.py run FOLDER RUN
        one run of the self-test, RUN its options below
    wine.py run ... -- selftest_wine.py checks FOLDER [--windows VERSION] --run NAME RUN...
        the short runs, each from "--run NAME" to the next, one after another in one prefix,
        each in a copy of FOLDER of its own; Wine reports VERSION to the self-test and the
        launchers in all of them

A RUN's options: [--windows win95|win10] [--replace FILE] [--plant ROWS] [--check CHECK]
[--with-interpreter] [--expect-failure CHECK] [--expect-pass CHECK] [--interpreter-there]:
it copies FOLDER into the prefix (with FILE put in place of the file of its name: a launcher
with a planted fault; with the ROWS of PLANTED added to its table), runs selftest.exe from
there (with each --check as an argument: only those checks run; --with-interpreter passed on)
and checks that it passes (or, with --expect-failure, that it fails and names each such
CHECK, "GROUP: NAME", and nothing else, while each --expect-pass CHECK passes), that no
process of it is left and that nothing is at C:\\COMMAND.COM afterwards. With
--interpreter-there, a file of the test's own lies at C:\\COMMAND.COM during the run: the
self-test must refuse --with-interpreter with a plain line and change nothing, that file
included. Before the first run and after the last, the prefix outside the copied folders must
be the same: its files and its registry.

The prefix's crash handling is put back to Wine's own default first (the shared template
turns the just-in-time debugger off): the self-test must start no debugger on a PC where one
is registered, and none may run at any time during the run.

With --windows, Wine reports that Windows version to the self-test and the launchers (the
AppDefaults value of each program name, set before the "before" picture is taken).
"""

import argparse
import hashlib
import os
import shutil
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
# query, in both registry views): a crash starts winedbg, which writes its report into the
# crashed program's output and a key of its own into the registry.
AEDEBUG = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"
AEDEBUG_DEFAULTS = {"Debugger": "winedbg --auto %ld %ld", "Auto": "1"}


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


def files_picture(prefix, left_out):
    """Every file, folder and link under the prefix but the folders left_out: kind, size and
    content."""
    picture = {}
    for root, folders, files in os.walk(prefix):
        root = Path(root)
        folders[:] = [f for f in folders if root / f not in left_out]
        for name in folders + files:
            path = root / name
            relative = str(path.relative_to(prefix))
            if path.is_symlink():
                picture[relative] = "link " + os.readlink(path)
            elif path.is_dir():
                picture[relative] = "folder"
            elif name not in ("system.reg", "user.reg", "userdef.reg"):  # the registry: below
                picture[relative] = "file " + hashlib.sha256(path.read_bytes()).hexdigest()
    return picture


def registry_picture(scratch):
    """The registry's keys and values, as reg export writes them (no times of change)."""
    picture = {}
    for hive in ("HKEY_LOCAL_MACHINE", "HKEY_USERS"):
        out = scratch / (hive + ".reg")
        wine(["reg", "export", hive, str(out), "/y"], stdout=subprocess.DEVNULL,
             stderr=subprocess.DEVNULL, check=True)
        picture[hive] = out.read_bytes().decode("utf-16", errors="replace").splitlines()
        out.unlink()
    return picture


def differences(before, after):
    lines = []
    for name in sorted(set(before) | set(after)):
        if before.get(name) != after.get(name):
            lines.append("  %s: %s -> %s" % (name, before.get(name), after.get(name)))
    return lines


def registry_differences(before, after):
    lines = []
    for hive in before:
        old, new = set(before[hive]), set(after[hive])
        lines += ["  %s: gone: %s" % (hive, line) for line in sorted(old - new)]
        lines += ["  %s: new: %s" % (hive, line) for line in sorted(new - old)]
    return lines


def default_crash_handling():
    """Wine's own crash handling in this prefix. Wine's reg was once seen to fail a setting
    (status 1) that went through the next time: each is tried up to three times."""
    for view in ("/reg:64", "/reg:32"):
        for name, value in AEDEBUG_DEFAULTS.items():
            for attempt in range(3):
                status = wine(["reg", "add", AEDEBUG, "/v", name, "/d", value, "/f", view],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
                if status == 0:
                    break
            else:
                raise SystemExit("wine reg add %s %s %s: status %d" % (name, value, view, status))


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

# Rows a test plants into the copied table, each of which the self-test must refuse or end.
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
}


def package_programs(package):
    """The self-test's name, the launchers' and those of the copies the cases make of them
    (runsys95.exe, say). Not the test child's: it stands in for a shell, and is no part of
    what is checked (a crashing child in Wine's Windows 95 mode ends with status 0)."""
    names = {"selftest.exe", "runvia.exe", "runsys.exe"}
    for line in (package / "selftest-cases.txt").read_text().splitlines():
        key, _, value = line.partition(" ")
        path, _, kind = value.partition(" ")
        if key == "file" and kind in ("runvia", "runsys"):
            names.add(bytes.fromhex(path).rsplit(b"\\", 1)[-1].decode("cp1252"))
    return sorted(names)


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


def prepare(prefix, package, windows):
    default_crash_handling()
    for program in package_programs(Path(package)) if windows else []:
        wine(["reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\" + program, "/v", "Version",
              "/d", windows, "/f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
             check=True)


def pictures(prefix, scratch, left_out):
    started = time.monotonic()
    taken = files_picture(prefix, left_out), registry_picture(scratch)
    print("(pictures taken in %.1f s)" % (time.monotonic() - started))
    return taken


def picture_changes(prefix, scratch, left_out, before):
    files, registry = pictures(prefix, scratch, left_out)
    changed = differences(before[0], files) + registry_differences(before[1], registry)
    if changed:
        return ["the prefix changed outside the self-test's folders:\n" + "\n".join(changed)]
    return []


def copy_package(package, folder, replace, plant):
    shutil.copytree(package, folder)
    for name in replace:
        shutil.copy(name, folder / Path(name).name)
    for name in plant:
        with open(folder / "selftest-cases.txt", "a", newline="") as cases:
            cases.write(PLANTED[name])


def one_run(prefix, package, folder, run):
    """Runs the self-test in folder as run says and checks what it did; its problems."""
    interpreter = prefix / "drive_c" / "COMMAND.COM"
    ours = b"a file of the test's own: the self-test must leave it as it is\r\n"
    if run.interpreter_there:
        interpreter.write_bytes(ours)
    arguments = (["--with-interpreter"] if run.with_interpreter else []) + run.arguments
    started = time.monotonic()
    watch = DebuggerWatch()
    watch.start()
    result = wine(["C:\\%s\\selftest.exe" % folder.name, *arguments], cwd=folder,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    took = time.monotonic() - started
    watch.stop.set()
    watch.join()
    output = result.stdout.decode("cp1252", errors="replace")
    print(output, end="")
    if result.stderr.strip():
        print(result.stderr.decode(errors="replace"), file=sys.stderr)
    print("(the self-test took %.1f s)" % took)

    problems = ["a debugger ran: %s" % line for line in sorted(watch.seen)]
    lines = output.splitlines()
    shipped = {p.name for p in Path(package).iterdir()}
    # Every process of a case ends with it, even one its time limit ended: none of the test
    # child's, by its Windows path (the drivers' own command lines name it with slashes).
    problems += ["still running: %s" % line for line in sorted(processes(b"\\child.exe"))]
    if run.interpreter_there:
        # Refused with a plain line: nothing run, nothing written, the file left as it was.
        if not interpreter.exists() or interpreter.read_bytes() != ours:
            problems.append("C:\\COMMAND.COM, placed by the test, was changed")
        interpreter.unlink(missing_ok=True)
        if result.returncode != 2:
            problems.append("exit status %d, expected 2 (refused)" % result.returncode)
        if not any("C:\\COMMAND.COM is there already" in line for line in lines):
            problems.append("no line says C:\\COMMAND.COM is there already")
        if any(line.startswith(("PASS ", "FAIL ")) for line in lines):
            problems.append("checks ran, though the option was refused")
        left = sorted(p.name for p in folder.iterdir() if p.name not in shipped)
        if left:
            problems.append("written in its folder: %s" % ", ".join(left))
        return problems
    if interpreter.exists() or interpreter.is_symlink():
        problems.append("C:\\COMMAND.COM is still there")
    report = folder / "selftest-report.txt"
    if not report.exists() or report.read_bytes() != result.stdout:
        problems.append("selftest-report.txt is not what the console showed")
    left = sorted(p.name for p in folder.iterdir()
                  if p.name not in {*shipped, "selftest-report.txt"})
    if left:
        problems.append("left in its folder: %s" % ", ".join(left))
    if not lines or not lines[-1].endswith(" skipped"):
        problems.append("no summary line at the end")
    if not run.expect_failure:
        if result.returncode != 0:
            problems.append("exit status %d, expected 0" % result.returncode)
    elif result.returncode == 0:
        problems.append("exit status 0, expected a failure")
    for check in run.expect_failure:
        if not any(line.startswith("FAIL " + check) for line in lines):
            problems.append("no FAIL line for %s" % check)
    unexpected = [line for line in lines if line.startswith("FAIL ")
                  and not any(line.startswith("FAIL " + check) for check in run.expect_failure)]
    problems += ["an unexpected %s" % line for line in unexpected]
    for check in run.expect_pass:
        if ("PASS " + check) not in lines:
            problems.append("no PASS line for %s" % check)
    for check in run.expect_absent:
        if any(check in line for line in lines):
            problems.append("a line names %s" % check)
    for text in run.expect_text:
        if not any(text in line for line in lines):
            problems.append("no line says %r" % text)
    for check in run.expect_skip:
        if not any(line.startswith("SKIP ") and check in line for line in lines):
            problems.append("no SKIP line saying %r" % check)
    windows = run.windows
    if windows in HEADINGS and not any(line.startswith(HEADINGS[windows]) for line in lines):
        problems.append("the heading does not say %r" % HEADINGS[windows])
    return problems


def run(package, options):
    """A full run: the package alone in the prefix."""
    prefix = Path(os.environ["WINEPREFIX"])
    scratch = Path(os.environ["LAUNCHERS_WINE_STATE"]) / "selftest-pictures"
    scratch.mkdir(parents=True, exist_ok=True)
    prepare(prefix, package, options.windows)
    folder = prefix / "drive_c" / FOLDER_NAME
    copy_package(package, folder, options.replace, options.plant)
    before = pictures(prefix, scratch, {folder})
    problems = one_run(prefix, package, folder, options)
    problems += picture_changes(prefix, scratch, {folder}, before)
    for problem in problems:
        print("selftest_wine.py: " + problem)
    return 1 if problems else 0


def checks(package, windows, runs):
    """The short runs in one prefix, each in a folder of its own, the pictures taken once."""
    prefix = Path(os.environ["WINEPREFIX"])
    scratch = Path(os.environ["LAUNCHERS_WINE_STATE"]) / "selftest-pictures"
    scratch.mkdir(parents=True, exist_ok=True)
    prepare(prefix, package, windows)
    folders = {}
    for run in runs:
        run.windows = windows
        folders[run.name] = prefix / "drive_c" / ("%s %s" % (FOLDER_NAME, run.name))
        copy_package(package, folders[run.name], run.replace, run.plant)
    before = pictures(prefix, scratch, set(folders.values()))
    failed = []
    for run in runs:
        print("=== %s" % run.name)
        problems = one_run(prefix, package, folders[run.name], run)
        for problem in problems:
            print("selftest_wine.py: %s: %s" % (run.name, problem))
        if problems:
            failed.append(run.name)
    problems = picture_changes(prefix, scratch, set(folders.values()), before)
    for problem in problems:
        print("selftest_wine.py: " + problem)
    for run in runs:
        print("%s %s" % ("FAIL" if run.name in failed else "PASS", run.name))
    return 1 if failed or problems else 0


def run_options(parser):
    parser.add_argument("--windows", help="the Windows version Wine reports, e.g. win95")
    parser.add_argument("--replace", action="append", default=[], metavar="FILE",
                        help="put FILE in place of the package's file of that name")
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
