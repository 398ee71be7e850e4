#!/usr/bin/env python3
"""Launch-time benchmark of runvia and runsys under Wine (run by scripts/bench.sh).

    wine.py [--i386 WRAPPER] STATE -- bench.py --build64 DIR --build32 DIR [--skip-32bit]
        [--rounds N] [--rounds32 N] [--path-rounds N] [--path-rounds32 N] [--cpu-runs N]
        [--raw FILE] [--wine-cpu N]

It runs inside the prefix and namespaces that tests/wine/wine.py makes, whose server
serves the whole run. Each build is measured with
the test programs of its own width (parent, reporting child, empty program), one build
after the other: a 32-bit process start under the i386 emulator costs far more than a 64-bit
one (docs/benchmark.md has the figures), so the yardstick T_empty must be of the launchers'
own width. All
timing loops run inside the Win32 test parent (parent.exe --interleave), so that Wine's
start-up of a process from Linux is never measured: each round launches every target once,
and the figures are medians over all rounds, so that drift of the machine's load affects
all targets alike.

Measured:
  launch times   T_direct (the reporting child itself), T_via (runvia starting it as
                 C:\\COMMAND.COM), T_sys (runsys starting it as COMSPEC), T_empty (a program
                 that only calls ExitProcess), T_relay (a launcher that does nothing but
                 start the child with the same command line and wait); the launchers'
                 overhead in units of T_empty and of T_relay - T_direct, one process
                 start made by a freshly started process, which under Wine costs more
  CPU time       of each launcher while its child sleeps, from the Linux process that hosts
                 it (/proc/PID/task/*/schedstat, nanoseconds; and /proc/PID/stat, ticks)
  PATH search    runsys with COMSPEC unset and cmd.exe in the last of 2, 101 and 1001 PATH
                 directories
  file size      and imported DLLs of runvia.exe and runsys.exe, both builds (also when
                 the 32-bit programs are not run)
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "wine"))
from wine import WINE  # noqa: E402

OBJDUMP = {"win32": "i686-w64-mingw32-objdump", "win64": "x86_64-w64-mingw32-objdump"}
PARENT = r"C:\bench\parent.exe"
INTERPRETER = r"C:\COMMAND.COM"  # the reporting child, started by all three
FILLER = r"C:\d"  # empty directories searched before the shell's
SHELL_DIR = r"C:\s"  # holds the reporting child as cmd.exe
CHILD_EXIT = 7  # proves the reporting child ran, not some other program


def hex_text(text):
    return text.encode().hex()


def env_hex(variables):
    return "\0".join("%s=%s" % item for item in variables.items()).encode().hex()


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


class Wine:
    """The prefix that wine.py made for this run; its environment is this process's."""

    def __init__(self, cpu=None):
        if "WINEPREFIX" not in os.environ:
            fail("start me through tests/wine/wine.py run (scripts/bench.sh does)")
        self.cpu = cpu  # the one CPU the Windows processes run on (None: any)
        self.drive = Path(os.environ["WINEPREFIX"]) / "drive_c"

    def start_parent(self, args, output):
        pinned = [] if self.cpu is None else ["taskset", "-c", str(self.cpu)]
        return subprocess.Popen([*pinned, WINE, PARENT, *args],
                                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)

    def parent(self, args, timeout=600):
        """Runs the test parent to its end; returns its key=value lines as a dict."""
        # Output goes to a file: a pipe may be held open by Wine's services.
        with tempfile.TemporaryFile() as output:
            process = self.start_parent(args, output)
            process.wait(timeout=timeout)
            output.seek(0)
            return parse_parent(process.returncode, output.read())


def parse_parent(status, text):
    text = text.decode(errors="replace")
    result = {}
    for line in text.splitlines():
        key, _, value = line.strip().partition("=")
        if value:
            result[key] = value
    if status != 0 or "error" in result:
        fail("parent failed with status %d:\n%s" % (status, text))
    return result


def series(result, name, index):
    return [int(v) for v in result["%s.%d" % (name, index)].split(",")]


def launch_outcomes(result, index, count):
    """Each launch's exit code, or -E when CreateProcessA failed with error E."""
    exit = result["exit.%d" % index]
    if exit != "mixed":
        return [int(exit, 16)] * count
    return [int(v) for v in result["exits.%d" % index].split(",")]


def good_series(result, expected, what, name="times_us"):
    """The series of each target (name.I) restricted to the rounds in which every target
    exited as expected; fails when more than a tenth of the rounds went wrong. Returns the
    series and a description of what went wrong."""
    count = len(series(result, name, 0))
    outcomes = [launch_outcomes(result, i, count) for i in range(len(expected))]
    good = [r for r in range(count) if all(o[r] == e for o, e in zip(outcomes, expected))]
    wrong = {}
    for o, e in zip(outcomes, expected):
        for value in o:
            if value != e:
                key = "CreateProcessA error %d" % -value if value < 0 else "exit 0x%08X" % value
                wrong[key] = wrong.get(key, 0) + 1
    note = ", ".join("%s: %d" % item for item in sorted(wrong.items()))
    if len(good) < count * 9 // 10:
        fail("%s: %d of %d rounds went wrong (%s)" % (what, count - len(good), count, note))
    values = [[series(result, name, i)[r] for r in good] for i in range(len(expected))]
    return values, (count - len(good), count, note)


def place_files(wine, build):
    """Puts one build's programs in place, over the other build's: the reporting child must
    be C:\\COMMAND.COM, the name runvia starts."""
    drive = wine.drive
    bench = drive / "bench"
    bench.mkdir(exist_ok=True)
    for source, target in [
        ("tests/wine/parent.exe", bench / "parent.exe"),
        ("runvia/runvia.exe", bench / "runvia.exe"),
        ("runsys/runsys.exe", bench / "runsys.exe"),
        ("tests/bench/empty.exe", bench / "empty.exe"),
        ("tests/bench/relay.exe", bench / "relay.exe"),
        ("tests/wine/child.exe", drive / "COMMAND.COM"),
        ("tests/wine/child.exe", drive / "s" / "cmd.exe"),
    ]:
        target.parent.mkdir(exist_ok=True)
        target.unlink(missing_ok=True)  # a new file, never one Wine may still have mapped
        shutil.copyfile(build / source, target)
    for i in range(1000):
        (drive / "d" / str(i)).mkdir(parents=True, exist_ok=True)


# ---------------------------------------------------------------------------------------
# Launch times


def launch_times(wine, rounds):
    environment = env_hex({"COMSPEC": INTERPRETER, "PATH": r"C:\windows\system32;C:\windows",
                           "CHILD_EXIT": str(CHILD_EXIT)})
    targets = [
        ("T_direct", INTERPRETER + r" C:\ /C x", CHILD_EXIT),
        ("T_via", r"C:\bench\runvia.exe x", CHILD_EXIT),
        ("T_sys", r"C:\bench\runsys.exe x", CHILD_EXIT),
        ("T_empty", r"C:\bench\empty.exe", 0),
        ("T_relay", r"C:\bench\relay.exe " + INTERPRETER + r" C:\ /C x", CHILD_EXIT),
    ]
    args = ["--env", environment, "--cwd", hex_text(r"C:\bench"), "--repeat", str(rounds),
            hex_text(targets[0][1])]
    for _, line, _ in targets[1:]:
        args += ["--interleave", hex_text(line)]
    result = wine.parent(args)
    values, dropped = good_series(result, [e for _, _, e in targets], "launch times")
    return {name: v for (name, _, _), v in zip(targets, values)}, dropped


def level(values, fraction=None):
    """The median, or the value that fraction of the launches took at most."""
    if fraction is None:
        return statistics.median(values)
    return sorted(values)[int(len(values) * fraction)]


def overhead(times, unit="T_empty", fraction=None):
    """The launchers' cost over a direct launch, in units of one process start: T_empty,
    a start made by the long-lived parent, or T_relay - T_direct, one made by a process
    that was itself just started, as a launcher's always is. Of medians, or, with a
    fraction such as 0.1, of the fast launches: Wine's process starts are two-moded at
    times (some take 30 ms longer), and a median that falls between the modes says little."""
    m = {name: level(values, fraction) for name, values in times.items()}
    start = m["T_empty"] if unit == "T_empty" else m["T_relay"] - m["T_direct"]
    return ((m["T_via"] - m["T_direct"]) / start, (m["T_sys"] - m["T_direct"]) / start)


def bootstrap(series_by_name, figure, resamples=1000):
    """The 5th and 95th percentiles of figure, a function of series like series_by_name,
    over resamples of whole rounds: the launches of one round stay together."""
    rounds = len(next(iter(series_by_name.values())))
    chance = random.Random(1)
    values = []
    for _ in range(resamples):
        picked = [chance.randrange(rounds) for _ in range(rounds)]
        values.append(figure({name: [v[i] for i in picked] for name, v in series_by_name.items()}))
    values.sort()
    return values[resamples * 5 // 100], values[resamples * 95 // 100]


# ---------------------------------------------------------------------------------------
# CPU time of a Linux process hosting a Wine process


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def find_processes(names, marker):
    """Live processes whose name is one of names and whose command line holds marker."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        comm = read_text("/proc/%s/comm" % entry)
        if comm is None or comm.strip().decode(errors="replace") not in names:
            continue
        cmdline = read_text("/proc/%s/cmdline" % entry)
        if cmdline is not None and marker.encode() in cmdline:
            found[int(entry)] = comm.strip().decode()
    return found


def cpu_sample(pid):
    """(nanoseconds on a CPU summed over the threads, utime+stime ticks), or None once the
    process has ended (zombie or gone)."""
    stat = read_text("/proc/%d/stat" % pid)
    if stat is None:
        return None
    fields = stat[stat.rindex(b")") + 2:].split()
    if fields[0] in (b"Z", b"X"):
        return None
    ticks = int(fields[11]) + int(fields[12])
    nanoseconds = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            schedstat = read_text("/proc/%d/task/%s/schedstat" % (pid, task))
            if schedstat:
                nanoseconds += int(schedstat.split()[0])
    except OSError:
        return None
    return nanoseconds, ticks


def watch(wine, args, launcher_names, child_names, marker, interval=0.02):
    """Runs the parent while sampling, every interval seconds, the CPU time of the processes
    named launcher_names and child_names whose command line holds marker. Returns the
    parent's result and per launcher process {"name", "samples": [(time, ns, ticks)],
    "waiting": the samples taken while its child was alive, "child_seen": the time the child
    was first seen, "child": the child's last sample (ns, ticks)}."""
    tracked = {}
    children = {}  # pid -> the launcher's entry
    with tempfile.TemporaryFile() as output:
        process = wine.start_parent(args, output)
        while process.poll() is None:
            now = time.monotonic()
            live = [info for info in tracked.values() if not info["ended"]]
            if not live:
                for pid, name in find_processes(launcher_names, marker).items():
                    if pid not in tracked:
                        tracked[pid] = {"pid": pid, "name": name, "samples": [],
                                        "waiting": [], "child_seen": None, "child_pid": None,
                                        "child": None, "ended": False}
                live = [info for info in tracked.values() if not info["ended"]]
            for info in live:
                sample = cpu_sample(info["pid"])
                if sample is None:
                    info["ended"] = True
                    continue
                # The launcher was still waiting when sampled if its child is alive after.
                child = None
                if info["child_pid"] is not None:
                    child = cpu_sample(info["child_pid"])
                    if child is not None:
                        info["child"] = child
                        info["waiting"].append((now, *sample))
                else:
                    found = [pid for pid in find_processes(child_names, marker)
                             if pid != info["pid"] and pid not in children]
                    if found:
                        info["child_seen"] = now
                        info["child_pid"] = found[0]
                        children[found[0]] = info
                info["samples"].append((now, *sample))
            time.sleep(interval)
        output.seek(0)
        result = parse_parent(process.returncode, output.read())
    return result, tracked


def size_limits():
    """The programs' size limits in bytes, as the package tests set them (their one home)."""
    text = (Path(__file__).resolve().parents[1] / "package" / "CMakeLists.txt").read_text()
    return {name: int(value) for name, value in
            re.findall(r"set\(max_bytes_(runvia|runsys) (\d+)\)", text)}


def summarize(info, settle=0.2):
    """The CPU time used up to the last but one sample taken while the child's Linux process
    was alive, and what was used from settle seconds after the child appeared to that
    sample: the launcher is waiting all that time. (The child's Linux process outlives the
    Windows process by a little, so the launcher may already be ending at the last one. The
    child "appears" when its Linux process takes the Windows name, late in its start-up: an
    emulated 32-bit launcher's own CPU time has stopped growing by then too.)"""
    waiting = info["waiting"][:-1]
    if not waiting:
        return None
    last = waiting[-1]
    start = next((s for s in waiting if s[0] >= info["child_seen"] + settle), None)
    if start is None:
        return None
    return {"total_ms": last[1] / 1e6, "total_ticks_ms": last[2] * 1000 / os.sysconf("SC_CLK_TCK"),
            "wait_ms": (last[1] - start[1]) / 1e6, "window_s": last[0] - start[0],
            "child_ms": info["child"][0] / 1e6 if info["child"] else None}


def launcher_cpu(wine, runs):
    marker = "cpu%d" % os.getpid()
    environment = env_hex({"COMSPEC": INTERPRETER, "PATH": r"C:\windows\system32;C:\windows",
                           "CHILD_EXIT": str(CHILD_EXIT), "CHILD_SLEEP_MS": "2000"})
    args = ["--env", environment, "--cwd", hex_text(r"C:\bench"), "--repeat", str(runs), "--cpu",
            hex_text(r"C:\bench\runvia.exe " + marker), "--interleave",
            hex_text(r"C:\bench\runsys.exe " + marker)]
    result, tracked = watch(wine, args, ("runvia.exe", "runsys.exe"), ("COMMAND.COM",), marker)
    for i in range(2):
        if result["exit.%d" % i] != "0x%08X" % CHILD_EXIT:
            fail("CPU run: exit codes %s" % result.get("exits.%d" % i, result["exit.%d" % i]))
    figures = {"runvia.exe": [], "runsys.exe": []}
    for info in tracked.values():
        summary = summarize(info)
        if summary is not None:
            figures[info["name"]].append(summary)
    for name, values in figures.items():
        if len(values) != runs:
            fail("CPU run: sampled %d of %d %s processes" % (len(values), runs, name))
    reported = {"runvia.exe": series(result, "cpu_us", 0), "runsys.exe": series(result, "cpu_us", 1)}
    return figures, reported


def process_times_check(wine):
    """Whether GetProcessTimes on another process's handle reports that process's time:
    compared on a cmd.exe that keeps a CPU busy for a while."""
    marker = "spin%d" % os.getpid()
    line = r"C:\windows\system32\cmd.exe /c for /L %i in (1,1,60000) do @rem " + marker
    result, tracked = watch(wine, ["--cpu", "--repeat", "1", hex_text(line)], ("cmd.exe",),
                            ("cmd.exe",), marker)
    measured = max((info["samples"][-1][1] / 1e6 for info in tracked.values() if info["samples"]),
                   default=None)
    return series(result, "cpu_us", 0)[0] / 1000, measured


# ---------------------------------------------------------------------------------------
# PATH search


def path_search(wine, rounds, counts=(1, 100, 1000)):
    line = hex_text(r"C:\bench\runsys.exe x")
    args = ["--cwd", hex_text(r"C:\bench"), "--repeat", str(rounds)]
    for i, count in enumerate(counts):
        path = ";".join([r"%s\%d" % (FILLER, k) for k in range(count)] + [SHELL_DIR])
        environment = env_hex({"PATH": path, "CHILD_EXIT": str(CHILD_EXIT)})
        args += (["--env", environment, line] if i == 0 else
                 ["--interleave", line, "--target-env", environment])
    result = wine.parent(args)
    values, dropped = good_series(result, [CHILD_EXIT] * len(counts), "PATH search")
    return dict(zip(counts, values)), dropped


def per_directory(times, low, high):
    return (statistics.median(times[high]) - statistics.median(times[low])) / (high - low)


# ---------------------------------------------------------------------------------------
# File size and imports


def pe_facts(build, preset, program):
    exe = build / program / (program + ".exe")
    dump = subprocess.run([OBJDUMP[preset], "-p", str(exe)], capture_output=True, text=True,
                          check=True).stdout
    dlls = [line.split("DLL Name:")[1].strip() for line in dump.splitlines()
            if "DLL Name:" in line]
    return exe.stat().st_size, dlls


# ---------------------------------------------------------------------------------------


def measure(wine, preset, build, rounds, path_rounds, cpu_runs, phase):
    """Every timed figure of one build, run with its own programs."""
    place_files(wine, build)
    phase("%s launch times: %d interleaved rounds" % (preset, rounds))
    times, times_dropped = launch_times(wine, rounds)
    phase("%s launcher CPU time: %d launches each, child sleeping 2 s" % (preset, cpu_runs))
    cpu, reported = launcher_cpu(wine, cpu_runs)
    phase("%s PATH search: %d interleaved rounds" % (preset, path_rounds))
    paths, paths_dropped = path_search(wine, path_rounds)
    return {"times": times, "times_dropped": times_dropped, "cpu": cpu, "reported": reported,
            "paths": paths, "paths_dropped": paths_dropped}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build64", required=True, type=Path)
    parser.add_argument("--build32", required=True, type=Path)
    parser.add_argument("--skip-32bit", action="store_true",
                        help="measure the 64-bit build only (32-bit programs cannot run here)")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--rounds32", type=int, default=70)
    parser.add_argument("--path-rounds", type=int, default=80)
    parser.add_argument("--path-rounds32", type=int, default=30)
    parser.add_argument("--cpu-runs", type=int, default=5)
    parser.add_argument("--raw", help="file to write all measurements to (JSON)")
    parser.add_argument("--wine-cpu", type=int,
                        help="the CPU the wineserver runs on; the test parents run there too")
    options = parser.parse_args()

    wine = Wine(options.wine_cpu)
    builds = {"win64": options.build64, "win32": options.build32}
    runs = [("win64", options.rounds, options.path_rounds)]
    if options.skip_32bit:
        print("--skip-32bit: only the 64-bit build is measured; of the "
              "32-bit build, only sizes and imports.", flush=True)
    else:
        runs.append(("win32", options.rounds32, options.path_rounds32))
    load_before = os.getloadavg()
    started = time.monotonic()

    def phase(text):
        print("%4.0f s  %s" % (time.monotonic() - started, text), flush=True)

    measured = {}
    for preset, rounds, path_rounds in runs:
        measured[preset] = measure(wine, preset, builds[preset], rounds, path_rounds,
                                   options.cpu_runs, phase)
        if preset == "win64":
            # Wine's GetProcessTimes is checked once, with the 64-bit parent.
            spin_reported, spin_measured = process_times_check(wine)
    load_after = os.getloadavg()
    elapsed = time.monotonic() - started
    if options.raw:
        Path(options.raw).write_text(json.dumps(
            {preset: {"launch_us": m["times"], "path_us": m["paths"], "cpu": m["cpu"],
                      "process_times_us": m["reported"]} for preset, m in measured.items()},
            indent=1))
    sizes = {(preset, program): pe_facts(build, preset, program)
             for preset, build in builds.items() for program in ("runvia", "runsys")}

    def ms(us):
        return "%.1f ms" % (us / 1000)

    def verdict(ok):
        return "met" if ok else "missed"

    # One column per build; a cell of each, or "not run" for a build left out.
    presets = ("win64", "win32")
    rows = []

    def row(name, cell, note):
        rows.append((name, *(cell(measured[p]) if p in measured else "not run" for p in presets),
                     note))

    def counts(key, name):
        return " / ".join(str(len(measured[p][key][name])) for p in presets if p in measured)

    for name in ("T_direct", "T_via", "T_sys", "T_empty", "T_relay"):
        row(name, lambda m: ms(statistics.median(m["times"][name])),
            "median of %s launches" % counts("times", name))
    for unit, text, fraction, of in (
            ("T_empty", "T_empty", None, "medians"),
            ("T_relay", "(T_relay - T_direct)", None, "medians"),
            ("T_relay", "(T_relay - T_direct)", 0.1, "10th percentiles, the fast launches")):
        for index, name in ((0, "via"), (1, "sys")):
            def ratio(m):
                value = overhead(m["times"], unit, fraction)[index]
                low, high = bootstrap(m["times"], lambda t: overhead(t, unit, fraction)[index])
                return "%.3f (%.3f to %.3f): %s" % (value, low, high, verdict(value <= 1.05))
            row("(T_%s - T_direct) / %s, %s" % (name, text, of), ratio,
                "90% interval in brackets, from resampled rounds; goal <= 1.05")
    for name in ("runvia.exe", "runsys.exe"):
        row("CPU of %s, start to end of wait" % name,
            lambda m: "%.1f ms (child %.1f ms)" % (
                statistics.median(v["total_ms"] for v in m["cpu"][name]),
                statistics.median(v["child_ms"] for v in m["cpu"][name]
                                  if v["child_ms"] is not None)),
            "median of %d; mostly Wine's (and, 32-bit, the emulator's) start-up of the "
            "process; in brackets that of the child, which only sleeps" % options.cpu_runs)
        row("CPU of %s during the wait" % name,
            lambda m: "%.3f ms (over %.2f s)" % (max(v["wait_ms"] for v in m["cpu"][name]),
                                                min(v["window_s"] for v in m["cpu"][name])),
            "largest of %d, over at least the given part of the child's 2 s sleep; "
            "goal < 1 ms" % options.cpu_runs)
    path_counts = sorted(measured["win64"]["paths"])
    for count in path_counts:
        row("T_sys, fallback, %d PATH dir%s before cmd.exe's" % (count, "s"[:count > 1]),
            lambda m: ms(statistics.median(m["paths"][count])),
            "median of %s launches" % counts("paths", count))
    for low, high in ((path_counts[0], path_counts[-1]), (path_counts[0], path_counts[1]),
                      (path_counts[1], path_counts[-1])):
        def cost(m):
            low_cost, high_cost = bootstrap(m["paths"], lambda t: per_directory(t, low, high))
            return "%.1f us (%.1f to %.1f)" % (per_directory(m["paths"], low, high),
                                               low_cost, high_cost)
        row("PATH search, cost per directory, %d to %d" % (low, high), cost,
            "90% interval in brackets")
    limits = size_limits()
    for program in ("runvia", "runsys"):
        limit = limits[program]
        cells = []
        for preset in presets:
            size, dlls = sizes[preset, program]
            cells.append("%d bytes (%.1f KiB), %s" % (size, size / 1024, ", ".join(dlls)))
        size32, dlls32 = sizes["win32", program]
        rows.append(("%s.exe size, imports" % program, *cells,
                     "goal for the 32-bit build: <= %d KiB, KERNEL32.dll only: %s"
                     % (limit // 1024, verdict(size32 <= limit and dlls32 == ["KERNEL32.dll"]))))

    print()
    print("| Figure | 64-bit build | 32-bit build | Notes |")
    print("|---|---|---|---|")
    for line in rows:
        print("| %s | %s | %s | %s |" % line)
    print()
    if options.skip_32bit:
        print("The 32-bit programs were not run (--skip-32bit): no 32-bit "
              "timings or CPU figures.")
    reported = measured["win64"]["reported"]
    print("GetProcessTimes on the launched process's handle reports %s per launch for runvia"
          % ", ".join("%.0f ms" % (t / 1000) for t in reported["runvia.exe"]))
    print("and %s for runsys (64-bit); for a cmd.exe that used %s of CPU it reports %.0f ms,"
          % (", ".join("%.0f ms" % (t / 1000) for t in reported["runsys.exe"]),
             "%.0f ms" % spin_measured if spin_measured is not None else "(not sampled)",
             spin_reported))
    print("so under this Wine it %s." % (
        "does not report the other process's time (not used)"
        if spin_measured is None or spin_reported < spin_measured / 2 else "agrees with /proc"))
    for preset, m in measured.items():
        for what, (dropped, count, note) in (("launch-time", m["times_dropped"]),
                                             ("PATH-search", m["paths_dropped"])):
            if dropped:
                print("%s: %d of %d %s rounds left out, a launch having gone wrong (%s)."
                      % (preset, dropped, count, what, note))
    print("PATH directories C:\\d\\0 ... C:\\d\\999 exist and are empty; cmd.exe is C:\\s\\cmd.exe.")
    print("Conditions: %d CPUs (Wine's processes on %s), load average %.2f before and %.2f "
          "after; %s; %.0f s."
          % (os.cpu_count(), "any" if options.wine_cpu is None else "CPU %d" % options.wine_cpu,
             load_before[0], load_after[0],
             subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip(),
             elapsed))


if __name__ == "__main__":
    main()
