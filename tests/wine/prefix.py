#!/usr/bin/env python3
"""prefix.py TEMPLATE PREFIX: makes a fresh private Wine prefix at PREFIX from the template
at TEMPLATE, making the template first where it is missing or from another Wine version
(prefix-template.sh).

A prefix is about 1.3 GB, nearly all of it the programs and libraries Wine copies into
drive_c/windows: system32, syswow64 and winsxs. Those are shared with the template as hard links:
nothing writes to them, and a test that puts a file of its own at such a path must remove
the link first instead of writing through it. Everything else, the registry and
the rest of drive_c among it, is copied, so each run's changes stay its own."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

# Relative to the prefix: folders whose files are shared with the template.
SHARED = ("drive_c/windows/system32", "drive_c/windows/syswow64", "drive_c/windows/winsxs")


def make_template(template, env=None):
    script = Path(__file__).with_name("prefix-template.sh")
    subprocess.run([str(script), str(template)], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=600, check=True)


def shared(relative):
    return any(relative == folder or relative.startswith(folder + "/") for folder in SHARED)


def copy_prefix(template, prefix):
    """Lays PREFIX out as a copy of TEMPLATE whose shared folders hold hard links."""
    template, prefix = Path(template), Path(prefix)
    shutil.rmtree(prefix, ignore_errors=True)
    for folder, folders, names in os.walk(template):
        relative = os.path.relpath(folder, template)
        target = prefix / relative
        target.mkdir(parents=True, exist_ok=True)
        shutil.copystat(folder, target)
        link = shared(Path(relative).as_posix())
        for name in names + [f for f in folders if os.path.islink(os.path.join(folder, f))]:
            source = os.path.join(folder, name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), target / name)
            elif link:
                try:
                    os.link(source, target / name)
                except OSError:  # another file system: a copy does as well
                    shutil.copy2(source, target / name)
            else:
                shutil.copy2(source, target / name)


def written_since_made(template):
    """The template's files changed after it was made: a run that wrote through a link."""
    made = (Path(template) / ".made-by").stat().st_mtime
    return [os.path.join(folder, name) for folder, _, names in os.walk(template)
            for name in names if os.lstat(os.path.join(folder, name)).st_mtime > made]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    template, prefix = (Path(path).resolve() for path in sys.argv[1:])
    make_template(template)
    copy_prefix(template, prefix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
