#!/usr/bin/env python3
"""End-to-end tests of the launchers, run under Wine in a private prefix.

    wine.py ... -- e2e.py --child EXE --parent EXE --launcher NAME=EXE... --width N \
        run [--all-rows] NAME...

NAME is a group of the table, or a program, which names all its groups (runvia: runvia.banner,
runvia.cmdline, ...). Of their rows, run those that tests/e2e/plan.py gives e2e.py in this
build (the 32-bit build leaves most to the self-test), or all with --all-rows. Where
LAUNCHERS_E2E_GROUPS is set (groups separated by blanks), only those of the named groups run:
a way to run some groups through ctest, whose tests take no arguments.

The cases run inside the prefix and sandbox that wine.py makes for them (see there), all
groups in one. Every case is one launch through the test parent (parent.exe), which passes
the exact command-line bytes and reports all 32 bits of the exit code; one parent serves all
the cases that run in the same locale (parent.exe --serve). The test child (child.exe),
placed where the launcher looks for its interpreter, appends a record of what it received
to a report file. The cases are the rows of make_cases() in tests/e2e/cases.py, which the
self-test reads too. Each case prints a line "ok" or "FAIL", then "GROUP: name"; the last
line names the groups that failed.
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path

# The table of cases, shared with the self-test, and which rows this script runs.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from cases import CHILD, CMD, DIR, OTHER_CHILD  # noqa: E402
from plan import WIDTHS, cases, checkers  # noqa: E402

CASE_TIMEOUT = 60  # seconds for one launch; a hang fails the case instead of the run

# ---------------------------------------------------------------------------------------
# Wine


def windows_path(path):
    """The Windows name of a Linux path, through Wine's drive Z:."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class Prefix:
    """The prefix that wine.py made for this run, and the run's scratch folder."""

    def __init__(self):
        if "LAUNCHERS_WINE_STATE" not in os.environ:
            sys.exit("e2e.py: start it through wine.py (see the top of this file)")
        self.root = Path(os.environ["WINEPREFIX"])
        self.work = Path(os.environ["LAUNCHERS_WINE_STATE"]) / "scratch"

    @staticmethod
    def env(extra=None):
        return {**os.environ, **(extra or {})}

    def wine(self, args, extra=None, timeout=120):
        return subprocess.run([os.environ["WINE"], *args], env=self.env(extra), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout, check=True)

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
    (count, bytes or None) and reserved_size (the count alone), table_flags (the slot count
    and the flag bytes of an inherited handle table), table_handles (its handles, whatever
    their width), table_std (for slots 0 to 2, whether the table's handle is the child's
    standard handle), and for each standard handle NAME_handle and NAME_type."""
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
            record["reserved_size"] = int(count)
            table = record[key][1]
            if table is not None and len(table) >= 4:
                slots = int.from_bytes(table[:4], "little", signed=True)
                record["table_flags"] = (slots, table[4 : 4 + slots])
                if slots > 0 and (len(table) - 4 - slots) % slots == 0:
                    width = (len(table) - 4 - slots) // slots
                    at = 4 + slots
                    record["table_handles"] = [
                        int.from_bytes(table[at + i * width : at + (i + 1) * width], "little")
                        for i in range(slots)]
        elif key in ("stdin", "stdout", "stderr"):
            handle, kind = value.split(" ")
            record[key + "_handle"] = int(handle, 16)
            record[key + "_type"] = None if kind == "-" else int(kind)
    for record in records:
        # Whether the table's slots 0 to 2 hold the handles the child has as its own.
        handles = record.get("table_handles", [])
        record["table_std"] = tuple(
            i < len(handles) and handles[i] == record.get(name + "_handle")
            for i, name in enumerate(("stdin", "stdout", "stderr")))
    return records


# The ANSI code page each locale gives Wine's programs.
CODE_PAGES = {"C.UTF-8": "cp1252", "ja_JP.UTF-8": "cp932"}


class NoAnswer(Exception):
    """A launch the test parent did not answer: why."""


class ServedParent:
    """A test parent that launches case after case (parent.exe --serve): a 32-bit process
    start costs most of a second under the emulator, and each case would start three. Its
    answer to a launch is the lines a parent of its own would print, then "end"."""

    def __init__(self, command, env, log):
        self.log = log
        # A 32-bit Wine process was seen now and then to fail to start at all under the
        # emulator (no output, no status of its own; not again in 300 starts tried alone and
        # side by side): the parent is started again then, up to twice, each time saying so
        # in the output ("retry: "). Only the parent's own start is tried again, never a case.
        for attempt in range(3):
            with open(log, "ab") as errors:
                self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE,
                                                stdout=subprocess.PIPE, stderr=errors)
            self.pending = b""
            try:
                self.answer(b"ready\r\n", CASE_TIMEOUT)
                return
            except NoAnswer as why:
                self.close(at_once=True)
                failure = "%s (status %s)" % (why, self.process.returncode)
                if attempt < 2:
                    print("retry: the test parent did not start: " + failure, flush=True)
        raise NoAnswer("the test parent did not start, three times: " + failure)

    def launch(self, words, timeout):
        """The parent's answer to one launch; raises NoAnswer when none comes within
        timeout."""
        try:
            self.process.stdin.write(" ".join(words).encode() + b"\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            raise NoAnswer("the test parent has ended (its errors: %s)" % self.log)
        return self.answer(b"end\r\n", timeout).decode(errors="replace")

    def answer(self, last_line, timeout):
        """What the parent writes up to LAST_LINE, which ends its answer."""
        deadline = time.monotonic() + timeout
        while last_line not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise NoAnswer("no answer within %d s" % timeout)
            data = os.read(self.process.stdout.fileno(), 65536)
            if not data:
                raise NoAnswer("the test parent ended without an answer (its errors: %s)"
                               % self.log)
            self.pending += data
        answer, _, self.pending = self.pending.partition(last_line)
        return answer

    def close(self, at_once=False):
        """Ends the parent: at the end of its input, or at once (one that did not answer)."""
        try:
            self.process.stdin.close()
            self.process.wait(timeout=0 if at_once else CASE_TIMEOUT)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


class Runner:
    def __init__(self, prefix, children, parents, launchers):
        self.prefix = prefix
        self.children = {k: Path(v) for k, v in children.items()}  # CHILD, OTHER_CHILD
        self.parents = {k: Path(v) for k, v in parents.items()}  # "own", "other"
        self.launchers = launchers
        self.versions_set = set()
        # The parents serving launches, by the test parent and the locale they run in: the
        # locale (LC_ALL) sets a program's code page when it starts.
        self.served = {}

    def served_parent(self, parent, locale):
        key = (parent, locale)
        if key not in self.served:
            self.served[key] = ServedParent([os.environ["WINE"], str(self.parents[parent]), "--serve"],
                                            self.prefix.env({"LC_ALL": locale}),
                                            self.prefix.work / ("parent-%s-%s.err" % key))
        return self.served[key]

    def close(self):
        for served in self.served.values():
            served.close()
        self.served = {}

    def place(self, path, what):
        target = self.prefix.c_path(path)
        self.remove(path)
        if what is None:
            return
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(what, bytes):
            target.write_bytes(what)
        elif what == DIR:
            target.mkdir()
        elif what == CMD:
            shutil.copy(self.prefix.c_path("C:\\windows\\system32\\cmd.exe"), target)
        else:
            shutil.copy(self.children.get(what) or self.launchers[what], target)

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

    @staticmethod
    def long_value(value, path):
        """A parent option value: hex, or the bytes in a file when the hex would not fit in
        the parent's own command line."""
        if len(value) < 4096:
            return value.hex() or "-"
        path.write_bytes(value)
        return "@" + hex_arg(windows_path(path))

    def run(self, case, scratch):
        scratch.mkdir(parents=True)
        report = scratch / "report.txt"
        child_env = {"CHILD_REPORT": windows_path(report)}
        for path, what in case.files.items():
            self.place(path, what)
        for exe, version in case.versions.items():
            self.set_version(exe, version)
        words = ["--app", hex_arg(case.app)]
        if case.parent_table:
            words.append("--handle-table")
        for stream, source in case.streams.items():
            if source.startswith("file:"):
                source = "file:" + hex_arg(windows_path(scratch / source[5:]))
            words += ["--" + stream, source]
        if case.environment is not None:
            block = {**case.environment, **case.env, **child_env}
            entries = [("%s=%s" % item).encode() for item in block.items()]
            words += ["--env", b"\0".join(entries).hex()]
        else:
            # The parent's own environment, with these set while it launches: bytes of the
            # code page, as a value from the user's registry settings would arrive.
            settings = {**child_env, **case.env, **case.user_env}
            for item in settings.items():
                words += ["--setenv", ("%s=%s" % item).encode(CODE_PAGES[case.locale]).hex()]
        if case.cwd is not None:
            words += ["--cwd", hex_arg(case.cwd)]
        if case.reserved is not None:
            words += ["--reserved", self.long_value(case.reserved, scratch / "reserved.bin")]
        if case.reserved_count is not None:
            words += ["--cb", str(case.reserved_count)]
        words.append(self.long_value(case.line, scratch / "line.bin"))

        try:
            out = self.served_parent(case.parent, case.locale).launch(words, CASE_TIMEOUT)
        except NoAnswer as why:
            served = self.served.pop((case.parent, case.locale), None)
            if served is not None:  # none when it did not even start
                served.close(at_once=True)
            return [str(why)]
        finally:
            for path in case.files:
                self.remove(path)
        return self.check(case, out, report)

    def check(self, case, out, report):
        parent = parse_parent_output(out)
        if "exit" not in parent:
            return ["the parent reported no exit code: %r" % out]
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
        if case.stdout_has is not None and case.stdout_has not in bytes.fromhex(
                parent.get("stdout", "")):
            problems.append("%r not in stdout %r" % (case.stdout_has, parent.get("stdout")))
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
                    elif key == "table_handle_at":
                        handles = record.get("table_handles", [])
                        got = {i: handles[i] if i < len(handles) else None for i in value}
                    else:
                        got = record.get(key)
                    if got != value:
                        problems.append("child %s %r, expected %r" % (key, got, value))
        return problems


def chosen_groups(names, all_cases):
    """The groups that names name, in the table's order; exits on a name that names none."""
    groups = list(dict.fromkeys(case.group for case in all_cases))
    narrowed = os.environ.get("LAUNCHERS_E2E_GROUPS", "").split()
    chosen = []
    for name in names + narrowed:
        if not any(group == name or group.startswith(name + ".") for group in groups):
            sys.exit("e2e.py: no group is named %s (the groups: %s)" % (name, " ".join(groups)))
    for group in groups:
        named = any(group == name or group.startswith(name + ".") for name in names)
        if named and (not narrowed or group in narrowed):
            chosen.append(group)
    return chosen


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", required=True)
    parser.add_argument("--parent", required=True)
    parser.add_argument("--launcher", action="append", default=[],
                        help="NAME=EXE; NAME.other=EXE for the other build's")
    parser.add_argument("--width", type=int, choices=[4, 8], required=True,
                        help="handle width of the build under test: 4 (32-bit) or 8 (64-bit)")
    parser.add_argument("--other-child", help="the other build's test child (for the crossings)")
    parser.add_argument("--other-parent", help="the other build's test parent")
    parser.add_argument("command", choices=["run"])
    parser.add_argument("--all-rows", action="store_true",
                        help="all rows of the groups, also those the plan gives the self-test")
    parser.add_argument("names", nargs="+", metavar="NAME")
    options = parser.parse_args()
    build = {width: build for build, width in WIDTHS.items()}[options.width]
    all_cases = cases(build)
    groups = chosen_groups(options.names, all_cases)

    prefix = Prefix()
    launchers = dict(item.split("=", 1) for item in options.launcher)
    children, parents = {CHILD: options.child}, {"own": options.parent}
    other = [options.other_child, options.other_parent]
    if all(other):
        missing = [path for path in other if not Path(path).exists()]
        if missing:
            sys.exit("missing: %s (build the other preset first)" % ", ".join(missing))
        children[OTHER_CHILD], parents["other"] = other
    elif "cross" in groups:
        sys.exit("e2e.py: the crossings need --other-child and --other-parent")
    runner = Runner(prefix, children, parents, launchers)
    failed = []
    for group in groups:
        rows = [case for case in all_cases if case.group == group
                and (options.all_rows or "e2e" in checkers(case, build))]
        if not rows:
            print("     %s: the self-test runs all its rows in %s (tests/e2e/plan.py)"
                  % (group, build))
        for index, case in enumerate(rows):
            scratch = prefix.work / group / str(index)
            shutil.rmtree(scratch, ignore_errors=True)
            started = time.monotonic()
            problems = runner.run(case, scratch)
            took = time.monotonic() - started
            print("%s %s: %s (%.2f s)" % ("FAIL" if problems else "ok  ", group, case.name, took),
                  flush=True)
            for problem in problems:
                print("     " + problem)
            if problems and group not in failed:
                failed.append(group)
    runner.close()
    print("failed groups: %s (of %d)" % (" ".join(failed) or "none", len(groups)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
