#!/usr/bin/env python3
"""Private Wine prefixes made from one shared template.

    prefix.py TEMPLATE PREFIX   makes a fresh prefix at PREFIX from the template at TEMPLATE,
                                making the template first where it is missing, from another
                                Wine version or damaged (prefix-template.sh)
    prefix.py --check TEMPLATE  after a run: checks that the template's shared files are as
                                made, and makes it again when they are not (status 1 then)

A prefix is about 1.3 GB, nearly all of it the programs and libraries Wine copies into
drive_c/windows: system32, syswow64 and winsxs. Those are shared with the template as hard
links. The template's files there are read-only, and Wine runs without the power to
override file permissions (wine_command), so that a write through a link fails inside
Wine ("Access denied") even for root. Their contents are listed in the template's
.shared-files: the template is checked against that list before it is linked and after
every run, and made again when it differs. A test that puts a file of its own at such a
path removes the link first. Everything else, the registry and the rest of drive_c among
it, is copied, so each run's changes stay its own. A prefix may not be, hold or lie inside
the template."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

# Relative to the prefix: folders whose files are shared with the template.
SHARED = ("drive_c/windows/system32", "drive_c/windows/syswow64", "drive_c/windows/winsxs")
MADE_BY = ".made-by"  # written last by prefix-template.sh: the template is whole
LISTING = ".shared-files"  # sha256sum's lines for every shared file, made with the template


def wine_command(program):
    """The command that runs a Wine program or the server. Root may write to read-only files,
    and Wine would write through a link into the template: it runs without that capability
    (CAP_DAC_OVERRIDE, dropped from the bounding set, so for every process it starts too)."""
    if os.geteuid() == 0:
        return ["setpriv", "--bounding-set=-dac_override", program]
    return [program]


def make_template(template, env=None):
    """Makes the template where it is missing, from another Wine version or damaged."""
    template = Path(template).resolve()
    if (template / MADE_BY).exists():
        problems = damage(template)
        if problems:
            print("The Wine prefix template %s was changed after it was made (%s): making it "
                  "again" % (template, "; ".join(problems[:3])), file=sys.stderr)
            (template / MADE_BY).unlink()
    run_template_script(template, env)


def run_template_script(template, env=None):
    """prefix-template.sh: makes the template unless .made-by says it is made."""
    script = Path(__file__).with_name("prefix-template.sh")
    subprocess.run([str(script), str(template)], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=600, check=True)


def shared(relative):
    return any(relative == folder or relative.startswith(folder + "/") for folder in SHARED)


def shared_files(template):
    """The relative paths of the template's shared files (not links, not folders)."""
    found = set()
    for folder in SHARED:
        for parent, _, names in os.walk(template / folder):
            for name in names:
                path = Path(parent) / name
                if not path.is_symlink():
                    found.add(path.relative_to(template).as_posix())
    return found


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def damage(template):
    """What differs between the template's shared files and the listing made with them:
    contents, files added or missing, and files that became writable. Empty when whole."""
    template = Path(template)
    try:
        lines = (template / LISTING).read_text().splitlines()
    except OSError:
        return ["no %s" % LISTING]
    listed = {line[66:]: line[:64] for line in lines}
    found = shared_files(template)
    problems = ["missing: %s" % path for path in sorted(set(listed) - found)]
    problems += ["added: %s" % path for path in sorted(found - set(listed))]
    for path in sorted(found & set(listed)):
        mode = os.lstat(template / path).st_mode
        if mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH):
            problems.append("writable: %s" % path)
        if sha256(template / path) != listed[path]:
            problems.append("changed: %s" % path)
    return problems


def check_after_run(template, env=None):
    """After a run: the problems found (the template has been made again), or none."""
    template = Path(template).resolve()
    problems = damage(template) if (template / MADE_BY).exists() else []
    if problems:  # already hashed once: made again without a second look
        (template / MADE_BY).unlink()
        run_template_script(template, env)
    return problems


def overlapping(template, prefix):
    """Whether PREFIX is the template, holds it or lies inside it."""
    template, prefix = Path(template).resolve(), Path(prefix).resolve()
    return prefix == template or prefix in template.parents or template in prefix.parents


def copy_prefix(template, prefix):
    """Lays PREFIX out as a copy of TEMPLATE whose shared folders hold hard links."""
    template, prefix = Path(template).resolve(), Path(prefix).resolve()
    if overlapping(template, prefix):
        raise ValueError("the prefix %s would overlap the template %s" % (prefix, template))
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


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        problems = check_after_run(sys.argv[2])
        if problems:
            print("The run wrote into the Wine prefix template %s (%s); it has been made again"
                  % (Path(sys.argv[2]).resolve(), "; ".join(problems[:3])), file=sys.stderr)
            return 1
        return 0
    if len(sys.argv) != 3 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    template, prefix = (Path(path).resolve() for path in sys.argv[1:])
    if overlapping(template, prefix):
        sys.exit("prefix.py: the prefix %s would be, hold or lie inside the template %s"
                 % (prefix, template))
    make_template(template)
    copy_prefix(template, prefix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
