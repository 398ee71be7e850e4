#!/usr/bin/env python3
"""Runs Wine for the tests, the demo and the benchmark, each run in a sandbox of its own.

    wine.py template [--template DIR]
        makes this Wine version's prefix template under DIR where it is missing
    wine.py run --state DIR [--template DIR] [--need-32bit] [--cpu N] [--write DIR]...
                -- COMMAND [ARG...]
        runs COMMAND in a prefix of its own, with one wineserver for the whole run; it can
        write only in the state folder, the folders named by --write and the sandbox's /tmp
    wine.py check-32bit
        says whether 32-bit Windows programs can run here (status 3 and why when not)

Status 77 and why, from all three, where no sandbox can be made. How a run is shut in, what
it may write and what it leaves: docs/wine.md.
"""

import argparse
import errno
import fcntl
import functools
import grp
import hashlib
import os
import pwd
import re
import shutil
import subprocess
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[2]
BUILD = PROJECT / "build"
DEFAULT_TEMPLATE = BUILD / "wine-template"
EMULATOR_DIR = BUILD / "wine-i386"
I386_SOURCES = Path(__file__).resolve().parent / "i386"

WINE = "/usr/lib/wine/wine64"  # hands 32-bit programs on to 32-bit Wine
WINE32 = "/usr/lib/wine/wine"  # 32-bit Wine's loader, an i386 Linux program
WINESERVER = "/usr/lib/wine/wineserver"
# QEMU's user-mode emulator: qemu-user's, else qemu-user-static's.
EMULATORS = ("/usr/bin/qemu-i386", "/usr/bin/qemu-i386-static")
BINFMT = "/proc/sys/fs/binfmt_misc"
HANDLER = "launchers-i386"

# Written into every folder this script makes and may remove again; nothing else writes it.
MARKER = ".made-by-launchers-scripts"
MARKER_TEXT = "made by the launchers' scripts as a %s folder; they may remove it\n"
MADE_BY = ".made-by"  # a template's last file: whole, and for which Wine
NAMESPACE_VARIABLE = "LAUNCHERS_WINE_NAMESPACE"
NO_SANDBOX = 77  # no sandbox can be made here: ctest reports the test as skipped

# Inside the sandbox, on its own /tmp: the overlay's layers, gone with the sandbox.
LAYERS = "/tmp/layers"

# i386 ELF executables: the emulator's usual magic and mask. F opens the wrapper when it is
# registered; P hands it the program's argv[0].
I386_MAGIC = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
I386_MASK = r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"


class Refused(Exception):
    """A folder that is not ours to remove or fill, or a wrong use."""


class NoSandbox(Exception):
    """No sandbox can be made here: no Wine run can happen."""


# ---------------------------------------------------------------------------------------
# Folders of ours


def mount_points():
    """Every mount point of this mount namespace, as the kernel spells it."""
    points = []
    with open("/proc/self/mountinfo", "rb") as table:
        for line in table:
            field = line.split(b" ")[4]
            # mountinfo escapes blanks, tabs, newlines and backslashes as octal.
            points.append(
                os.fsdecode(field.replace(b"\\040", b" ").replace(b"\\011", b"\t")
                            .replace(b"\\012", b"\n").replace(b"\\134", b"\\")))
    return points


def is_ours(folder, kind):
    """Whether FOLDER carries our marker for a folder of KIND ("template", "run", ...): a
    run's folder named where the template lies is not taken for one, nor the other way."""
    marker = Path(folder) / MARKER
    return (marker.is_file() and not marker.is_symlink()
            and marker.read_text() == MARKER_TEXT % kind)


def make_ours(folder, kind):
    """Makes FOLDER (which must not exist) and marks it as ours, for KIND. The marker is
    written aside and renamed into place: a full disk leaves no folder, never one with an
    empty marker that later runs would refuse."""
    folder = Path(os.path.realpath(folder))
    folder.parent.mkdir(parents=True, exist_ok=True)
    folder.mkdir()
    partial = folder / (MARKER + ".partial")
    try:
        partial.write_text(MARKER_TEXT % kind)
        partial.rename(folder / MARKER)
    except OSError as error:
        partial.unlink(missing_ok=True)
        folder.rmdir()
        raise Refused("cannot mark %s as ours: %s" % (folder, error.strerror))
    return folder


def refuse_unless_ours(folder, kind, use):
    """Refuses FOLDER (a physical path) when it exists and is not ours for KIND; USE says
    what it was named for."""
    if folder.exists() and (not folder.is_dir() or not is_ours(folder, kind)):
        raise Refused("%s was not made by these scripts as a %s folder (it has no %s saying "
                      "so): it is neither used %s nor removed; remove it yourself or name "
                      "another folder" % (folder, kind, MARKER, use))


def remove_ours(folder, kind):
    """Removes FOLDER if these scripts made it for KIND. Compared physically, never followed
    out by a symbolic link, and refused when it is or holds a mount point."""
    folder = Path(os.path.realpath(folder))
    if not folder.exists():
        return
    refuse_unless_ours(folder, kind, "as one")
    inside = str(folder) + "/"
    for point in mount_points():
        if point == str(folder) or point.startswith(inside):
            raise Refused("%s holds the mount point %s: it is left as it is" % (folder, point))
    # Marker last, so that a removal cut short leaves a folder that is still known as ours.
    for entry in os.scandir(folder):
        if entry.name != MARKER:
            remove_tree(entry.path)
    (folder / MARKER).unlink()
    folder.rmdir()


def remove_tree(path):
    """rm -rf that never follows a symbolic link (shutil.rmtree follows none either). A
    folder its owner closed (an overlay's work folder of an earlier version is mode 000) is
    opened again first."""
    if os.path.islink(path) or not os.path.isdir(path):
        os.unlink(path)
        return
    if not os.access(path, os.R_OK | os.W_OK | os.X_OK):
        os.chmod(path, 0o700)
    for entry in os.scandir(path):
        remove_tree(entry.path)
    os.rmdir(path)


def fresh_ours(folder, kind):
    """FOLDER, made afresh: an earlier one removed first if it is ours, for KIND."""
    remove_ours(folder, kind)
    return make_ours(folder, kind)


def locked(path, how=fcntl.LOCK_EX):
    """The lock file PATH.lock, held (exclusively, or as HOW says) until the returned file is
    closed. Inherited by the sandbox, so that a run holds it as long as any of its processes
    lives."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    lock = open(str(path) + ".lock", "a")
    fcntl.flock(lock, how)
    return lock


# ---------------------------------------------------------------------------------------
# The environment


def environment(prefix, home, extra=None):
    """Wine's environment: this process's, less what would open windows, pick another
    prefix or locale, or write into the user's own folders."""
    # TMPDIR too: /tmp is the sandbox's own, and Debian 13's wineserver (Wine 10) aborts
    # with "free(): invalid pointer" whenever TMPDIR is set.
    dropped = ("WINE", "LC_", "DISPLAY", "WAYLAND", "XDG_", "TMPDIR")
    env = {k: v for k, v in os.environ.items() if not k.startswith(dropped)}
    env.update(
        WINEPREFIX=str(prefix),
        WINEDEBUG="-all",
        # No Mono or Gecko installers; no menu entries or MIME types written into HOME.
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
        HOME=str(home),
        LC_ALL="C.UTF-8",
    )
    env.update(extra or {})
    return env


def wine(env, *args, timeout=300):
    """Runs a Wine program quietly; its exit status."""
    return subprocess.run([WINE, *args], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout).returncode


# ---------------------------------------------------------------------------------------
# The i386 emulator


def emulator_files(folder=EMULATOR_DIR):
    """The emulator's wrapper and the library it preloads, built into FOLDER from their
    sources, for the emulator installed here. The stamp covers the sources, the emulator
    and the folder's own path (the wrapper names the library by it): a moved checkout or
    another emulator builds them again. The wrapper's path, or None and why not."""
    emulator = next((path for path in EMULATORS if os.access(path, os.X_OK)), None)
    if emulator is None:
        return None, "QEMU's user-mode emulator (qemu-user's %s) is not installed" % EMULATORS[0]
    folder = Path(os.path.realpath(folder))
    stamp = hashlib.sha256()
    for name in ("noreplace.c", "run-i386"):
        stamp.update((I386_SOURCES / name).read_bytes())
    stamp.update(os.fsencode("\0%s\0%s" % (emulator, folder)))
    stamp = stamp.hexdigest()
    with locked(folder):
        wrapper = folder / "run-i386"
        if (folder / "source.sha256").is_file() and (
                folder / "source.sha256").read_text().strip() == stamp:
            return wrapper, None
        folder = fresh_ours(folder, "emulator")
        library = folder / "libnoreplace.so"
        build = subprocess.run(["clang", "--target=i386-linux-gnu", "-shared", "-nostdlib",
                                "-O2", "-fPIC", "-Wall", "-Wextra", "-Werror", "-o",
                                str(library), str(I386_SOURCES / "noreplace.c")],
                               capture_output=True, text=True)
        if build.returncode != 0:
            return None, "the emulator's library could not be built: %s" % build.stderr[-300:]
        wrapper.write_text((I386_SOURCES / "run-i386").read_text()
                           .replace("@EMULATOR@", emulator).replace("@LIBRARY@", str(library)))
        wrapper.chmod(0o755)
        (folder / "source.sha256").write_text(stamp + "\n")
        return wrapper, None


def emulator_option():
    """Stage 2's option that says why the emulator's files are missing, if they are."""
    _, why_not = emulator_files()
    return ["--no-emulator", why_not] if why_not else []


# ---------------------------------------------------------------------------------------
# Who the sandbox is
#
# Started by an ordinary user, bubblewrap maps the sandbox's uid 0 onto that user. Started by
# root, it must not be root: its uid and gid 0 are the checkout's owner where that is an
# ordinary user (what a run writes under build/ stays theirs to remove), else ids that no
# account, group or subordinate range here has. A service that asks who its peer is
# (SO_PEERCRED) then sees nobody, never root.

# After the ids scripts/try-fresh-debian.sh gives its roots; else the highest below nobody.
FREE_ID_CANDIDATES = (0x70010000, *range(65533, 999, -1))


def in_ranges(number, table, first):
    """Whether NUMBER lies in a range of TABLE, whose lines hold the range's first id in
    column FIRST and its length last: /etc/subuid's NAME:FIRST:COUNT, uid_map's FIRST
    OUTSIDE COUNT."""
    try:
        rows = [line.replace(":", " ").split() for line in Path(table).read_text().splitlines()]
    except OSError:
        return False
    return any(len(row) == 3 and int(row[first]) <= number < int(row[first]) + int(row[2])
               for row in rows)


def known(find, number):
    try:
        return bool(find(number))
    except KeyError:
        return False


@functools.lru_cache(maxsize=None)
def identity():
    """The uid and gid that the sandbox's uid and gid 0 are outside it."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    owner = os.stat(PROJECT)
    if owner.st_uid != 0:
        return owner.st_uid, owner.st_gid
    for number in FREE_ID_CANDIDATES:  # in this namespace (a mapped root has fewer ids)
        if (in_ranges(number, "/proc/self/uid_map", 0)
                and in_ranges(number, "/proc/self/gid_map", 0)
                and not known(pwd.getpwuid, number) and not known(grp.getgrgid, number)
                and not in_ranges(number, "/etc/subuid", 1)
                and not in_ranges(number, "/etc/subgid", 1)):
            return number, number
    raise NoSandbox("no uid and gid is free here for the sandbox (every candidate is taken "
                    "in /etc/passwd, /etc/group, /etc/subuid or /etc/subgid)")


@functools.lru_cache(maxsize=None)
def user_namespace():
    """Started by root: a descriptor of a user namespace whose uid and gid 0 are identity().
    unshare makes it and root writes the map (unshare --map-users needs newuidmap, rarely
    installed, and /etc/subuid entries even for root)."""
    maker = subprocess.Popen(["unshare", "--user", "--", "sh", "-c", "echo made && exec cat"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        if maker.stdout.readline() != b"made\n":
            raise NoSandbox("unshare --user could not make a user namespace")
        for kind, number in zip(("uid", "gid"), identity()):
            Path("/proc/%d/%s_map" % (maker.pid, kind)).write_text("0 %d 1\n" % number)
        namespace = os.open("/proc/%d/ns/user" % maker.pid, os.O_RDONLY)
    finally:
        maker.kill()
        maker.wait()
    os.set_inheritable(namespace, True)
    return namespace


def give_to_sandbox(folder):
    """Started by root, a folder the sandbox writes in is its uid's, with all it holds: only
    under build/."""
    if os.geteuid() != 0:
        return
    if not os.path.realpath(folder).startswith(os.path.realpath(BUILD) + "/"):
        raise Refused("%s: started by root, a run writes only under %s" % (folder, BUILD))
    for parent, folders, files in os.walk(folder):
        for name in [parent] + [os.path.join(parent, entry) for entry in folders + files]:
            os.lchown(name, *identity())


# ---------------------------------------------------------------------------------------
# What the sandbox sees
#
# bubblewrap makes it: user, PID, IPC and network namespaces of its own (only a loopback
# device: no abstract socket or address of the machine's is reachable); the machine
# read-only, /proc/sys included; its own and empty /dev, /tmp and socket folders, into which
# the folders a run needs are bound back. Its first process reaps the orphans, and every
# process of it ends when bwrap or bwrap's parent ends.

# Where the machine's services put their sockets (Docker, D-Bus, systemd, ...); no run needs
# one. A socket elsewhere that a run reaches sees the sandbox's uid.
SOCKET_FOLDERS = ("/tmp", "/run", "/var/run", "/var/tmp", "/var/lock")


@functools.lru_cache(maxsize=None)
def sandbox_start():
    """The commands that make a sandbox, up to where the folders are named: root's (a mount
    namespace where it opens folders for the sandbox, see opened()) and bubblewrap's, which
    root starts through nsenter as the sandbox's uid 0. A /proc of its own where the kernel
    allows one; where /proc is masked (a container's, or bwrap's own), a user namespace may
    mount none, and root makes the PID namespace and its /proc first."""
    if shutil.which("bwrap") is None:
        raise NoSandbox("Wine runs here need bubblewrap (Debian's bubblewrap), which is not "
                        "installed")
    if os.geteuid() != 0:
        ways = [([], ["bwrap", "--unshare-user", "--uid", "0", "--gid", "0", "--ro-bind", "/",
                      "/", "--unshare-pid", "--proc", "/proc"])]
    else:
        roots = ["bwrap", "--die-with-parent", "--bind", "/", "/", "--dev-bind", "/dev", "/dev"]
        user = ["nsenter", "--user=/proc/self/fd/%d" % user_namespace(), "--setuid", "0",
                "--setgid", "0", "--", "bwrap", "--ro-bind", "/", "/"]
        ways = [(roots, user + ["--unshare-pid", "--proc", "/proc"]),
                (roots + ["--unshare-pid", "--proc", "/proc"], user + ["--ro-bind", "/proc",
                                                                      "/proc"])]
    for first, bubblewrap in ways:
        trial = subprocess.run(first + bubblewrap + ["true"], capture_output=True, text=True,
                               close_fds=False)
        if trial.returncode == 0:
            return first, bubblewrap
    if subprocess.run(["bwrap", "--unshare-user", "--ro-bind", "/", "/", "true"],
                      capture_output=True).returncode != 0:
        raise NoSandbox(
            "Wine runs here need a sandbox of their own (bubblewrap), which needs a user "
            "namespace, and none can be made (bwrap said: %s). Inside a chroot none ever "
            "can: run in a root of its own mount namespace instead (scripts/try-fresh-debian.sh "
            "does); elsewhere allow user namespaces (sysctl user.max_user_namespaces, "
            "kernel.unprivileged_userns_clone)" % trial.stderr.strip())
    raise NoSandbox(
        "Wine runs here need a sandbox of their own with its own processes and /proc, and the "
        "kernel refuses that /proc: this /proc is masked (as containers mask it), and a user "
        "namespace may then mount none. Run as root, which can make the sandbox's /proc "
        "before its user namespace (bwrap said: %s)" % trial.stderr.strip())


def closed_on_the_way(folder):
    """Started by root: the folders on the way to FOLDER (FOLDER included) that the
    sandbox's uid may not enter, such as /root (mode 700) holding the checkout."""
    if os.geteuid() != 0:
        return []  # the caller's own view: it reached FOLDER
    uid, gid = identity()
    closed, path = [], "/"
    for name in Path(folder).parts[1:]:
        path = os.path.join(path, name)
        status = os.stat(path)
        search = 0o100 if status.st_uid == uid else 0o010 if status.st_gid == gid else 0o001
        if not status.st_mode & search:
            closed.append(path)
    return closed


def opened(folder):
    """Root's options that put an open folder holding the same entries in place of FOLDER;
    what an entry closes itself stays closed."""
    options = ["--tmpfs", folder]
    for entry in os.scandir(folder):
        if entry.is_symlink():
            options += ["--symlink", os.readlink(entry.path), entry.path]
        else:
            options += ["--bind", entry.path, entry.path]
    return options


def sandbox(stage_arguments, readable=(), writable=()):
    """The command that runs stage 2 with STAGE_ARGUMENTS in a new sandbox, where the
    READABLE folders can be read and the WRITABLE ones written. It inherits the user
    namespace's descriptor (close_fds=False)."""
    readable = [*readable, os.path.dirname(os.path.realpath(sys.executable))]
    needed = {os.path.realpath(folder): False for folder in readable if os.path.isdir(folder)}
    needed.update({os.path.realpath(folder): True for folder in writable})
    first, command = sandbox_start()
    for folder in sorted({closed for folder in needed for closed in closed_on_the_way(folder)}):
        first = first + opened(folder)  # a folder before those inside it
    command = command + [
        "--unshare-ipc", "--unshare-net", "--cap-add", "ALL", "--die-with-parent",
        "--dev", "/dev",
        # Root inside may be the machine's root: none of the kernel's settings.
        "--ro-bind", "/proc/sys", "/proc/sys",
        "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"]
    own = [folder for folder in SOCKET_FOLDERS
           if os.path.isdir(folder) and not os.path.islink(folder)]
    for folder in own:
        command += ["--tmpfs", folder]
    for folder, write in sorted(needed.items()):
        if write or any(folder == hidden or folder.startswith(hidden + "/") for hidden in own):
            command += ["--bind" if write else "--ro-bind", folder, folder]
    return first + command + [
        "--chdir", os.getcwd(), sys.executable, str(Path(__file__).resolve()), "--inside",
        "mounts", "--outside", os.readlink("/proc/self/ns/user"), *stage_arguments]


# ---------------------------------------------------------------------------------------
# Stages 2 and 3, in the sandbox
#
# The job comes on the command line, as the options of stage_parser(): stage 2 hands its own
# arguments on to stage 3, with what it found out about 32-bit programs added.


def stage_parser():
    """--prefix: the template being made, or the run's; --template: the run's lower layer;
    --no-emulator: why the emulator's files are missing; --no-32bit: stage 2's finding."""
    parser = argparse.ArgumentParser(prog="wine.py --inside mounts|work")
    for option in ("--outside", "--action", "--prefix", "--template", "--state", "--made-by",
                   "--cpu", "--no-emulator", "--no-32bit"):
        parser.add_argument(option)
    parser.add_argument("--need-32bit", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    return parser


def starts_32bit():
    """Whether 32-bit Wine's loader starts: True, or why not."""
    try:
        subprocess.run([WINE32, "--version"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120, check=True)
        return True
    except FileNotFoundError:
        return "32-bit Wine (%s, Debian's wine32:i386) is not installed" % WINE32
    except OSError as error:
        if error.errno == errno.ENOEXEC:
            return NO_I386
        return "%s cannot be started: %s" % (WINE32, error)
    except subprocess.SubprocessError as error:
        return "%s --version failed: %s" % (WINE32, error)


NO_I386 = "this kernel cannot run i386 programs"


def enable_32bit(why_no_emulator):
    """Makes 32-bit programs runnable in this sandbox through a binfmt_misc of its own, which
    starts empty; None, or why they cannot run."""
    own_binfmt = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT],
                                stderr=subprocess.DEVNULL).returncode == 0
    answer = starts_32bit()
    if answer is True:
        return None
    if answer != NO_I386:
        return answer
    if not own_binfmt:  # before Linux 6.7 a user namespace cannot have one
        return ("this kernel cannot run i386 programs itself (32-bit Wine is one), and it "
                "cannot give a sandbox a binfmt_misc of its own for the emulator (that "
                "takes Linux 6.7 or later). Boot a kernel with IA32 emulation (the "
                "CONFIG_IA32_EMULATION option; Debian's own kernels have it, some need the "
                "boot option ia32_emulation=1) or one of Linux 6.7 or later")
    if why_no_emulator:
        return "this kernel cannot run i386 programs itself, and " + why_no_emulator
    wrapper = Path(os.path.realpath(EMULATOR_DIR)) / "run-i386"
    with open(os.path.join(BINFMT, "register"), "w") as register:
        register.write(":%s:M::%s:%s:%s:PF" % (HANDLER, I386_MAGIC, I386_MASK, wrapper))
    answer = starts_32bit()
    return None if answer is True else "under the emulator: " + answer


def mounts_stage(job, arguments):
    """Stage 2, with the capabilities of the sandbox's user namespace, for two mounts: its
    binfmt_misc (with the emulator registered where the kernel cannot run i386 programs) and,
    for a run, the prefix, an overlay of the template whose layers lie on the sandbox's /tmp.
    Then stage 3 without any capability: the bounding set emptied and no_new_privs, so that
    no program of the run can gain one, nor remount or undo what is mounted here."""
    why_not = enable_32bit(job.no_emulator)
    if job.action == "run":
        os.makedirs(LAYERS + "/upper")
        os.makedirs(LAYERS + "/work")
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s/upper,workdir=%s/work"
                        % (job.template, LAYERS, LAYERS), job.prefix], check=True)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv("/usr/bin/setpriv", [
        "setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all",
        "--no-new-privs", "--", sys.executable, str(Path(__file__).resolve()), "--inside",
        "work", *(["--no-32bit", why_not] if why_not else []), *arguments])


def work_stage(job):
    """Stage 3, without capabilities: the action. A run starts one wineserver for its whole
    life and becomes its command."""
    if job.action == "check-32bit" or (job.action == "run" and job.need_32bit):
        if job.no_32bit:
            print("32-bit Windows programs cannot run here: %s." % job.no_32bit, file=sys.stderr)
            return 3
    if job.action == "template":
        make_template_inside(Path(job.prefix), job.made_by)
    if job.action != "run":
        return 0
    os.environ[NAMESPACE_VARIABLE] = os.readlink("/proc/self/ns/user")
    env = environment(job.prefix, Path(job.state) / "home", {
        "WINE": WINE, "WINESERVER": WINESERVER, "LAUNCHERS_WINE_STATE": job.state})
    if job.no_32bit:
        env["LAUNCHERS_NO_32BIT"] = job.no_32bit
    pinned = [] if job.cpu is None else ["taskset", "-c", job.cpu]
    # Wine's services start with the first process and keep what it inherits, so that one
    # is given nothing worth keeping.
    subprocess.run([*pinned, WINESERVER, "-p"], env=env, check=True)
    subprocess.run([*pinned, WINE, "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvpe(job.command[0], job.command, env)
    except OSError as error:
        raise Refused("cannot start %s: %s" % (job.command[0], error.strerror))


def inside(stage, arguments):
    """Stage 2 or 3, which must run in another user namespace than stage 1's."""
    job = stage_parser().parse_args(arguments)
    if job.outside in (None, os.readlink("/proc/self/ns/user")):
        raise Refused("--inside is for this script's own use")
    job.command = job.command[1:] if job.command[:1] == ["--"] else job.command
    return mounts_stage(job, arguments) if stage == "mounts" else work_stage(job)


# ---------------------------------------------------------------------------------------
# The templates
#
# DIR (the --template folder) holds a template per Wine version, each in a folder named by
# its .made-by. A run holds its template's lock shared for its whole life; only a holder of
# it alone removes a template. A template is made under a temporary name, by one maker at a
# time, and renamed into place when whole.


def template_made_by():
    version = subprocess.run([WINE, "--version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    return "%s, debugger off in both registry views, user folders in the prefix, files of " \
        "uid %d gid %d" % (version, *identity())


def template_name(made_by):
    """The folder name for the template MADE_BY names: readable, and unique to it."""
    readable = re.sub(r"[^a-z0-9.]+", "-", made_by.split(",")[0].lower()).strip("-.")[:40]
    return "%s-%s" % (readable, hashlib.sha256(made_by.encode()).hexdigest()[:12])


def template_whole(template, made_by):
    """Whether TEMPLATE was made whole, by this Wine: a cheap look, no hashing."""
    stamp = Path(template) / MADE_BY
    return is_ours(template, "template") and stamp.is_file() and \
        stamp.read_text().strip() == made_by


def plain_user_folders(prefix):
    """Wine links each user's Documents, Desktop, Downloads and the like to HOME; in our
    prefixes they are plain folders, so that nothing a program writes there leaves it."""
    users = Path(prefix) / "drive_c" / "users"
    for user in users.iterdir() if users.is_dir() else []:
        for entry in user.iterdir():
            if entry.is_symlink():
                entry.unlink()
                entry.mkdir()


def make_template_inside(template, made_by):
    """Fills TEMPLATE (a folder of ours, empty but for the marker) with a prefix."""
    home = Path("/tmp/home")
    home.mkdir()
    env = environment(template, home)
    if wine(env, "wineboot", "-i") != 0:
        raise Refused("wineboot -i failed in %s: no template made" % template)
    # A crash must end the process instead of starting Wine's debugger and waiting; 32-bit
    # programs read the other registry view.
    aedebug = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"
    for view in ("/reg:64", "/reg:32"):
        wine(env, "reg", "add", aedebug, "/v", "Debugger", "/d", "no-debugger-here.exe", "/f",
             view)
        wine(env, "reg", "add", aedebug, "/v", "Auto", "/d", "1", "/f", view)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=120)  # the registry is saved then
    plain_user_folders(template)
    # Names the server's folder of the template's own run, in a /tmp now gone.
    (template / "wineserver").unlink(missing_ok=True)
    (template / MADE_BY).write_text(made_by + "\n")  # last: the template is whole


def templates_folder(folder):
    """FOLDER, where the templates lie, made if missing: ours, and an overlay can name
    what it holds. A template of the earlier layout (one template there itself) is
    replaced."""
    folder = Path(os.path.realpath(folder))
    for character in ",:\\":
        if character in str(folder):
            raise Refused("the templates' folder %s holds %r, which an overlay mount cannot "
                          "take" % (folder, character))
    if is_ours(folder, "template"):
        with locked(folder):
            remove_ours(folder, "template")
    refuse_unless_ours(folder, "templates",
                       "as the Wine prefix templates' folder (LAUNCHERS_WINE_TEMPLATE)")
    try:
        make_ours(folder, "templates")
    except FileExistsError:
        pass
    return folder


def remove_unused_templates(folder, keep):
    """Removes the templates in FOLDER other than KEEP that no run holds, and templates left
    half made by a maker that was stopped."""
    for entry in sorted(os.scandir(folder), key=lambda entry: entry.name):
        name = entry.name
        if not entry.is_dir(follow_symlinks=False) or name == keep or name.startswith("."):
            continue
        lock_name = name[:-len(".making")] + ".making" if name.endswith(".making") else name
        lock = open(folder / (lock_name + ".lock"), "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            lock.close()
            continue  # in use, or being made
        try:
            if is_ours(entry.path, "template"):
                remove_ours(entry.path, "template")
        finally:
            lock.close()


def ready_template(folder, readable):
    """The path of this Wine's template in FOLDER, made if missing, and its lock, held shared
    (for the run's whole life)."""
    made_by = template_made_by()
    name = template_name(made_by)
    template = folder / name
    while True:
        in_use = locked(template, fcntl.LOCK_SH)
        if template_whole(template, made_by):
            return template, in_use
        in_use.close()
        with locked(str(template) + ".making"):
            with locked(template):  # no run uses it: whatever lies there may go
                if template_whole(template, made_by):
                    continue
                remove_ours(template, "template")
                make_template(template, made_by, readable)
        remove_unused_templates(folder, name)


def make_template(template, made_by, readable):
    """Makes the template TEMPLATE under a temporary name, in a sandbox, and renames it into
    place once whole."""
    print("Making a Wine prefix template in %s (once per Wine version; half a minute)"
          % template, file=sys.stderr, flush=True)
    making = fresh_ours(str(template) + ".making", "template")
    give_to_sandbox(making)
    job = ["--action", "template", "--prefix", str(making), "--made-by", made_by]
    status = subprocess.run(sandbox(job + emulator_option(), readable, [making]),
                            close_fds=False).returncode
    if status != 0 or not template_whole(making, made_by):
        raise Refused("the template could not be made (status %d); %s is left for a look"
                      % (status, making))
    making.rename(template)


# ---------------------------------------------------------------------------------------
# The commands


def run(options):
    """Becomes the sandbox that runs the command: the caller's signals reach bwrap
    itself, and its end is the end of every process of the run."""
    state = Path(os.path.realpath(options.state))
    refuse_unless_ours(state, "run", "as the run's folder")
    folder = templates_folder(options.template)
    sandbox_start()  # where none can be made, said before anything more is made
    # The command's own files, and those it is given: their folders.
    readable = [PROJECT, folder, os.getcwd()] + [
        argument if os.path.isdir(argument) else os.path.dirname(argument)
        for argument in options.command if argument.startswith("/")]
    template, template_lock = ready_template(folder, readable)

    # Held for the whole run: two runs of one state would share a prefix.
    state_lock = locked(state)
    state = fresh_ours(state, "run")
    (state / "prefix").mkdir()
    (state / "home").mkdir()
    for writable in [state, *options.write]:
        give_to_sandbox(writable)
    job = ["--action", "run", "--template", str(template), "--state", str(state),
           "--prefix", str(state / "prefix"), *emulator_option()]
    if options.need_32bit:
        job.append("--need-32bit")
    if options.cpu is not None:
        job += ["--cpu", str(options.cpu)]
    command = sandbox(job + ["--", *options.command], readable + [state],
                      [state, *options.write])
    for lock in (template_lock, state_lock):
        os.set_inheritable(lock.fileno(), True)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp(command[0], command)


def check_32bit(options):
    sandbox_start()
    command = sandbox(["--action", "check-32bit", *emulator_option()], [PROJECT, os.getcwd()])
    return subprocess.run(command, close_fds=False).returncode


def template(options):
    folder = templates_folder(options.template)
    sandbox_start()
    _, lock = ready_template(folder, [PROJECT, folder, os.getcwd()])
    lock.close()
    return 0


def parse(arguments):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="action", required=True)
    for name in ("template", "run", "check-32bit"):
        command = commands.add_parser(name)
        command.add_argument("--template", default=os.environ.get(
            "LAUNCHERS_WINE_TEMPLATE", str(DEFAULT_TEMPLATE)))
        if name == "run":
            command.add_argument("--state", required=True,
                                 help="the run's folder: prefix, HOME, scratch")
            command.add_argument("--need-32bit", action="store_true",
                                 help="fail (status 3) where 32-bit programs cannot run")
            command.add_argument("--cpu", type=int, help="the CPU the wineserver runs on")
            command.add_argument("--write", action="append", default=[],
                                 help="a folder the command may write in, besides the state")
            command.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(arguments)
    if options.action == "run":
        if options.command[:1] == ["--"]:
            options.command = options.command[1:]
        if not options.command:
            parser.error("run: no command")
        for folder in options.write:
            if not os.path.isdir(folder):
                parser.error("run: --write %s: no such folder" % folder)
    return options


def main(arguments):
    try:
        if arguments[:1] == ["--inside"] and len(arguments) > 1:
            return inside(arguments[1], arguments[2:])
        options = parse(arguments)
        return {"run": run, "template": template, "check-32bit": check_32bit}[
            options.action](options)
    except Refused as refusal:
        print("wine.py: %s" % refusal, file=sys.stderr)
        return 2
    except NoSandbox as why:
        print("wine.py: %s" % why, file=sys.stderr)
        return NO_SANDBOX
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
