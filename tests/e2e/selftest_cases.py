#!/usr/bin/env python3
"""Writes the end-to-end cases (cases.py) for the self-test of one build, as the plain text
that selftest.exe reads:

    selftest_cases.py --width N OUTPUT

A case is a block of lines, "key value", bytes in lower-case hex:

    case GROUP NAME             the case's group and name (plain text to the line's end)
    skip REASON                 a live PC cannot run it; REASON is said in the report
    needs-cp N|single-byte      the ANSI code page it needs, or any of one byte a character
                                (its bytes of 0x80 and above, each a character of its own)
    needs-family nt|95          the Windows family whose fallback shell it relies on
    needs-interpreter yes|no|child|dir
                                at C:\\COMMAND.COM: the PC's own file, nothing, the test child
                                or a folder (the last two only with selftest --with-interpreter,
                                which puts them there and removes them)
    needs-cmd                   a copy of the PC's cmd.exe
    app HEX, line HEX, cwd HEX  the launcher's application name, command line, directory
    file HEX KIND               a path to fill: child, runvia, runsys, cmd, dir or data:HEX
    inherit-env                 the environment starts as the self-test's own
    env HEX                     an entry NAME=VALUE (replacing one of the same name)
    stream NAME KIND            stdin, stdout or stderr: pipe, or file:HEX (a scratch name)
    reserved HEX, reserved-count N, parent-table       the start-up record
    exit HEX32, stdout HEX, stderr HEX, stdout-has HEX  what is expected of the launch
    children N                  how many child records (absent: not checked)
    time-limit MS               the launch's limit, where not 60 s (only rows that tests plant)
    child                       starts the expectations of the next child record:
      expect cmdline|module|cwd|env HEX, expect reserved-size N, expect table-flags N HEX,
      expect table-std B B B, expect table-handle I HEX, expect stdout-type N, ...
    end

Paths of the rows (C:\\tools, C:\\bin, ...) are written relative to the scratch folder: the
byte 01 stands for its path, 02 for the PC's system folder, 03 for its Windows folder.
C:\\COMMAND.COM stays as it is: runvia starts it by that exact name.
"""

import argparse
import re
import sys

from cases import CHILD, CMD, DIR, INTERPRETER, OTHER_CHILD, make_cases

SCRATCH, SYSTEM, WINDOWS = b"\x01", b"\x02", b"\x03"
# A longer line's length is what its row checks (the system's limit of 32,766 characters):
# its first word, the launcher's own path, stays as the row writes it, however long the
# scratch folder's path is. Neither launcher passes that word on, and the self-test starts
# the launcher by its application name.
LONG_LINE = 4096


def live_skip(case):
    """Why a live PC cannot run the case, or None."""
    if case.live:
        return case.live
    if is_banner(case):
        return None
    if case.files.get(INTERPRETER) == OTHER_CHILD:
        return "needs the test child of the other width at C:\\COMMAND.COM"
    return None


def is_banner(case):
    """A banner case starts nothing, so whatever lies at C:\\COMMAND.COM does not matter."""
    return case.children == [] and case.exit == 1


def relocate(data, folders):
    """The bytes with the PC's system folder, and the row's own folders under C:\\, written
    relative to the self-test's folders."""
    data = re.sub(rb"(?i)C:\\windows\\system32", lambda m: SYSTEM, data)
    if folders:
        names = b"|".join(re.escape(name) for name in sorted(folders, key=len, reverse=True))
        data = re.sub(rb"(?i)C:\\(" + names + rb")(?=\\|;|\"| |$)",
                      lambda m: SCRATCH + b"\\" + m.group(1), data)
    return data


def hexline(key, data):
    return "%s %s" % (key, data.hex() or "-")


def block(case, width):
    lines = ["case %s %s" % (case.group, case.name)]
    reason = live_skip(case)
    if reason:
        return lines + ["skip " + reason, "end"]
    # The row's folders under C:\ (C:\COMMAND.COM aside) live in the scratch folder.
    folders = {path.encode("cp1252").split(b"\\")[1] for path in case.files
               if path.upper() != INTERPRETER}

    def place(text):
        return relocate(text.encode("cp1252") if isinstance(text, str) else text, folders)

    everything = [case.line, *case.files, *case.env.values(), *case.user_env.values(),
                  *(case.environment or {}).keys(), *(case.environment or {}).values()]
    high = any(max(x.encode() if isinstance(x, str) else x, default=0) >= 0x80
               for x in everything)
    if case.locale.startswith("ja_JP"):
        lines.append("needs-cp 932")
    elif high:
        lines.append("needs-cp single-byte")
    family = case.family
    if "win95" in case.versions.values():
        family = "95"
    kinds = case.files.values()
    if CMD in kinds and case.files.get(INTERPRETER) != CMD:
        lines.append("needs-cmd")
        family = family or "nt"
    if family:
        lines.append("needs-family " + family)
    if INTERPRETER in case.files and not is_banner(case):
        kind = case.files[INTERPRETER]
        need = {CHILD: "child", DIR: "dir", None: "no"}.get(kind, "yes")
        lines.append("needs-interpreter " + need)

    lines.append(hexline("app", place(case.app)))
    if len(case.line) > LONG_LINE:
        first, blank, rest = case.line.partition(b" ")
        lines.append(hexline("line", first + blank + place(rest)))
    else:
        lines.append(hexline("line", place(case.line)))
    if case.cwd is not None:
        lines.append(hexline("cwd", place(case.cwd)))
    for path, what in case.files.items():
        if path.upper() == INTERPRETER or what is None:
            continue
        kind = "data:" + (what.hex() or "-") if isinstance(what, bytes) else what
        lines.append("file %s %s" % (place(path).hex(), kind))
    # The environment: the row's whole block, or the self-test's own with the row's values
    # (those of the user's registry in Wine's runs reach the launcher in the ANSI code page;
    # the block's own entries are handed over as their UTF-8 bytes, as the Wine runner does).
    entries = []
    if case.environment is None:
        lines.append("inherit-env")
        entries += [(name, value.encode("cp1252")) for name, value in case.user_env.items()]
    else:
        entries += [(name, value.encode()) for name, value in case.environment.items()]
    entries += [(name, value.encode()) for name, value in case.env.items()]
    for name, value in entries:
        value = WINDOWS if name.upper() == "SYSTEMROOT" else relocate(value, folders)
        lines.append(hexline("env", name.encode() + b"=" + value))
    for name, source in case.streams.items():
        if source.startswith("file:"):
            source = "file:" + source[5:].encode().hex()
        lines.append("stream %s %s" % (name, source))
    if case.reserved is not None:
        lines.append(hexline("reserved", case.reserved))
    if case.reserved_count is not None:
        lines.append("reserved-count %d" % case.reserved_count)
    if case.parent_table:
        lines.append("parent-table")

    lines.append("exit %08x" % case.exit)
    for stream in ("stdout", "stderr"):
        if getattr(case, stream) is not None:
            lines.append(hexline(stream, getattr(case, stream)))
    if case.stdout_has is not None:
        lines.append(hexline("stdout-has", case.stdout_has))
    if case.children is not None:
        lines.append("children %d" % len(case.children))
        for child in case.children:
            lines.append("child")
            lines += expectations(child, place, width)
    return lines + ["end"]


def expectations(child, place, width):
    lines = []
    for key, value in child.items():
        if key in ("cmdline", "module", "cwd"):
            lines.append(hexline("expect " + key, place(value)))
        elif key == "env_has":
            for name, text in value.items():
                lines.append(hexline("expect env", name + b"=" + place(text)))
        elif key == "reserved":
            count, table = value
            lines.append("expect reserved-size %d" % count)
            lines.append("expect reserved-null %d" % (table is None))
        elif key == "reserved_size":
            lines.append("expect reserved-size %d" % value)
        elif key == "table_flags":
            lines.append("expect table-flags %d %s" % (value[0], value[1].hex() or "-"))
        elif key == "table_std":
            lines.append("expect table-std " + " ".join(str(int(b)) for b in value))
        elif key == "table_handle_at":
            for index, handle in value.items():
                lines.append("expect table-handle %d %x" % (index, handle))
        elif key in ("stdout_type", "stderr_type", "stdin_type"):
            lines.append("expect %s %d" % (key.replace("_", "-"), value))
        else:
            sys.exit("selftest_cases.py: no way to check %s on a live PC" % key)
    return lines


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--width", type=int, choices=[4, 8], required=True)
    parser.add_argument("output")
    options = parser.parse_args()
    lines = []
    # The crossings need both builds at once; a self-test package holds one. Each group's
    # rows together, in the order the groups first appear, so that the report shows them so.
    cases = [case for case in make_cases(options.width, 12 - options.width)
             if case.group != "cross"]
    groups = list(dict.fromkeys(case.group for case in cases))
    for case in sorted(cases, key=lambda case: groups.index(case.group)):
        lines += block(case, options.width)
    with open(options.output, "w", encoding="ascii", newline="\r\n") as out:
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
