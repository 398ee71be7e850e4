#!/usr/bin/env python3
"""reproducible.py CMAKE SOURCE_DIR WORK_DIR PRESET

Builds the packages of PRESET (the release and the self-test ZIP), and nothing but what they
hold, from two fresh copies of SOURCE_DIR and checks that each ZIP and the SHA256SUMS file come out byte-identical and
that sha256sum -c accepts them.

The copies are git clones with the work tree's uncommitted changes laid over them (plain
copies where SOURCE_DIR has no git), so the test covers what is being changed. They differ
in everything a package must not depend on: folder and path length, file times, umask, time
zone, and the time of the build. The second copy is made from the first, so both hold the
same sources even while someone edits SOURCE_DIR."""

import os
import shutil
import subprocess
import sys
import time


def run(command, **options):
    try:
        result = subprocess.run(command, capture_output=True, text=True, **options)
    except FileNotFoundError:
        raise RuntimeError("%s not found" % command[0])
    if result.returncode != 0:
        raise RuntimeError("%s failed:\n%s%s" % (" ".join(command), result.stdout, result.stderr))
    return result.stdout


def work_tree_files(source):
    """The files a clean checkout of SOURCE's work tree would hold, and those deleted."""
    if not os.path.exists(os.path.join(source, ".git")):
        files = []
        for folder, folders, names in os.walk(source):
            folders[:] = [f for f in folders if f != "build"]
            files += [os.path.relpath(os.path.join(folder, n), source) for n in names]
        return files, []
    listed = run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                  "--exclude-standard"]).split("\0")
    deleted = run(["git", "-C", source, "ls-files", "-z", "--deleted"]).split("\0")
    return [f for f in listed if f and f not in deleted], [f for f in deleted if f]


def make_copy(source, copy, file_time):
    files, deleted = work_tree_files(source)
    if os.path.exists(os.path.join(source, ".git")):
        run(["git", "clone", "--quiet", "--no-checkout", source, copy])
        run(["git", "-C", copy, "checkout", "--quiet", "HEAD"])
    for name in files:
        target = os.path.join(copy, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(source, name), target)
        shutil.copymode(os.path.join(source, name), target)
    for name in deleted:
        if os.path.exists(os.path.join(copy, name)):
            os.remove(os.path.join(copy, name))
    for folder, _, names in os.walk(copy):
        for name in names:
            os.utime(os.path.join(folder, name), (file_time, file_time), follow_symlinks=False)


def build(cmake, copy, preset, zone, umask):
    environment = dict(os.environ, TZ=zone)
    environment.pop("SOURCE_DATE_EPOCH", None)  # the time must come from the sources
    options = dict(cwd=copy, env=environment, preexec_fn=lambda: os.umask(umask))
    # Only what the ZIPs hold is built: the programs, the self-test's and the texts.
    run([cmake, "--preset", preset, "-DCMAKE_SKIP_PACKAGE_ALL_DEPENDENCY=ON",
         "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON"], **options)
    for target in ("package_contents", "package"):
        run([cmake, "--build", "--preset", preset, "--target", target], **options)
    build_dir = os.path.join(copy, "build", preset)
    run(["sha256sum", "-c", "SHA256SUMS"], cwd=build_dir)
    sums = open(os.path.join(build_dir, "SHA256SUMS"), "rb").read()
    names = [line.split("  ", 1)[1] for line in sums.decode().splitlines()]
    return sums, {name: open(os.path.join(build_dir, name), "rb").read() for name in names}


def main():
    cmake, source, work, preset = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    first = os.path.join(work, "a", "src")
    second = os.path.join(work, "second-copy", "somewhere", "else", "src")
    now = time.time()
    make_copy(source, first, now)
    results = [build(cmake, first, preset, "UTC", 0o022)]
    make_copy(first, second, now - 86400 * 400)  # the same sources, even if SOURCE changes
    time.sleep(2)  # ZIP times have two-second steps: the second build starts in another
    results.append(build(cmake, second, preset, "America/Los_Angeles", 0o077))

    (sums_a, zips_a), (sums_b, zips_b) = results
    for name in sorted(set(zips_a) | set(zips_b)):
        sizes = [len(zips[name]) if name in zips else None for zips in (zips_a, zips_b)]
        print("%s: %s and %s bytes" % (name, sizes[0], sizes[1]))
    print("SHA256SUMS:\n%s%s" % (sums_a.decode(), sums_b.decode()))
    if len(zips_a) < 2:
        print("FAIL the release and the self-test ZIP expected, found %s" % sorted(zips_a))
        return 1
    if (zips_a, sums_a) != (zips_b, sums_b):
        print("FAIL the two builds' packages differ (kept in %s)" % work)
        return 1
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as error:
        print("FAIL %s" % error)
        sys.exit(1)
