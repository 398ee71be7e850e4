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
import ctypes
import errno
import fcntl
import functools
import hashlib
import json
import os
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


# ---------------------------------------------------------------------------------------
# The sandbox
#
# bubblewrap makes it: new user, PID and IPC namespaces; the machine read-only; /tmp and
# /dev of its own; /proc/sys read-only; writable only the folders named. Its first process
# reaps the orphans, and every process of it ends when bwrap or bwrap's parent ends. The
# command is this script again, with capabilities only for the mounts (mounts_inside), and
# then none (work_inside).


@functools.lru_cache(maxsize=None)
def sandbox_start():
    """The start of the command that makes a sandbox, up to where the folders are named: a
    /proc of its own where the kernel allows one. Where /proc is masked (a container's, or
    bwrap's own), a user namespace may not mount a new one; root then makes the PID
    namespace and its /proc first, in a sandbox of their own, and the user namespace inside
    binds that /proc."""
    if shutil.which("bwrap") is None:
        raise NoSandbox("Wine runs here need bubblewrap (Debian's bubblewrap), which is not "
                        "installed")
    user = ["bwrap", "--unshare-user", "--uid", "0", "--gid", "0", "--ro-bind", "/", "/"]
    ways = [user + ["--unshare-pid", "--proc", "/proc"]]
    if os.geteuid() == 0:
        ways.append(["bwrap", "--unshare-pid", "--die-with-parent", "--bind", "/", "/",
                     "--dev-bind", "/dev", "/dev", "--proc", "/proc"]
                    + user + ["--ro-bind", "/proc", "/proc"])
    for way in ways:
        trial = subprocess.run(way + ["true"], capture_output=True, text=True)
        if trial.returncode == 0:
            return way
    if not user_namespace_possible():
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


def user_namespace_possible():
    return subprocess.run(["bwrap", "--unshare-user", "--ro-bind", "/", "/", "true"],
                          capture_output=True).returncode == 0


def under_tmp(path):
    tmp = os.path.realpath("/tmp")
    return os.path.realpath(path).startswith(tmp + "/")


def sandbox(job, readable=(), writable=()):
    """The command that runs JOB in a new sandbox: READABLE folders under /tmp are bound
    back read-only over its own /tmp, WRITABLE folders read-write."""
    command = sandbox_start() + [
        "--unshare-ipc", "--cap-add", "ALL", "--die-with-parent", "--dev", "/dev",
        # Root inside may be the machine's root: none of the kernel's settings.
        "--ro-bind", "/proc/sys", "/proc/sys",
        "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger", "--tmpfs", "/tmp"]
    for folder in readable:
        if under_tmp(folder) and os.path.isdir(folder):
            command += ["--ro-bind", os.path.realpath(folder), os.path.realpath(folder)]
    for folder in writable:
        command += ["--bind", os.path.realpath(folder), os.path.realpath(folder)]
    job["outside"] = os.readlink("/proc/self/ns/user")
    return command + ["--chdir", os.getcwd(), sys.executable, str(Path(__file__).resolve()),
                      "--inside", "mounts", json.dumps(job)]


libc = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_REC, MNT_DETACH = 0x1000, 0x4000, 2


def mount(source, target, kind=None, flags=0, options=None):
    encode = lambda text: None if text is None else os.fsencode(str(text))
    if libc.mount(encode(source), encode(target), encode(kind), flags, encode(options)) != 0:
        number = ctypes.get_errno()
        raise OSError(number, "mount %s on %s: %s" % (kind or source, target,
                                                      os.strerror(number)))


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


def enable_32bit(wrapper, why_no_wrapper):
    """Makes 32-bit programs runnable in this sandbox through a binfmt_misc of its own, which
    starts empty; None, or why they cannot run."""
    try:
        mount("binfmt_misc", BINFMT, "binfmt_misc")
        own_binfmt = True
    except OSError:
        own_binfmt = False  # before Linux 6.7 a user namespace cannot have one
    answer = starts_32bit()
    if answer is True:
        return None
    if answer != NO_I386:
        return answer
    if not own_binfmt:
        return ("this kernel cannot run i386 programs itself (32-bit Wine is one), and it "
                "cannot give a sandbox a binfmt_misc of its own for the emulator (that "
                "takes Linux 6.7 or later). Boot a kernel with IA32 emulation (the "
                "CONFIG_IA32_EMULATION option; Debian's own kernels have it, some need the "
                "boot option ia32_emulation=1) or one of Linux 6.7 or later")
    if wrapper is None:
        return "this kernel cannot run i386 programs itself, and " + why_no_wrapper
    with open(os.path.join(BINFMT, "register"), "w") as register:
        register.write(":%s:M::%s:%s:%s:PF" % (HANDLER, I386_MAGIC, I386_MASK, wrapper))
    answer = starts_32bit()
    return None if answer is True else "under the emulator: " + answer


def mounts_inside(job):
    """The sandbox's first step, with capabilities: its binfmt_misc and the prefix's
    overlay. Then the work, without any capability: the bounding set emptied, so that no
    program of the run can gain one, nor remount or undo what is mounted here."""
    job["why_not_32bit"] = enable_32bit(job.get("wrapper"), job.get("why_no_wrapper"))
    if job["action"] == "run":
        upper, work = LAYERS + "/upper", LAYERS + "/work"
        os.makedirs(upper)
        os.makedirs(work)
        mount("overlay", job["prefix"], "overlay", 0,
              "lowerdir=%s,upperdir=%s,workdir=%s" % (job["template"], upper, work))
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv("/usr/bin/setpriv", [
        "setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all",
        "--no-new-privs", "--", sys.executable, str(Path(__file__).resolve()), "--inside",
        "work", json.dumps(job)])


def work_inside(job):
    """The sandbox's work, without capabilities: the action JOB names."""
    why_not = job["why_not_32bit"]
    if job["action"] == "check-32bit" or (job["action"] == "run" and job["need_32bit"]):
        if why_not:
            print("32-bit Windows programs cannot run here: %s." % why_not, file=sys.stderr)
            return 3
    if job["action"] == "template":
        make_template_inside(Path(job["prefix"]), job["made_by"])
    if job["action"] != "run":
        return 0
    os.environ[NAMESPACE_VARIABLE] = os.readlink("/proc/self/ns/user")
    env = environment(job["prefix"], job["home"], {"WINE": WINE, "WINESERVER": WINESERVER,
                                                   "LAUNCHERS_WINE_STATE": job["state"]})
    if why_not:
        env["LAUNCHERS_NO_32BIT"] = why_not
    pinned = [] if job["cpu"] is None else ["taskset", "-c", str(job["cpu"])]
    # One server for the whole run. Wine's services start with the first process and keep
    # what it inherits, so that one is given nothing worth keeping.
    subprocess.run([*pinned, WINESERVER, "-p"], env=env, check=True)
    subprocess.run([*pinned, WINE, "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvpe(job["command"][0], job["command"], env)
    except OSError as error:
        raise Refused("cannot start %s: %s" % (job["command"][0], error.strerror))


def inside(stage, job):
    """A stage in the sandbox. The job names the user namespace it was made from, which
    must be another than this one."""
    job = json.loads(job)
    if job.get("outside") in (None, os.readlink("/proc/self/ns/user")):
        raise Refused("--inside is for this script's own use")
    return mounts_inside(job) if stage == "mounts" else work_inside(job)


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
    return "%s, debugger off in both registry views, user folders in the prefix" % version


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
    wrapper, why_no_wrapper = emulator_files()
    job = {"action": "template", "prefix": str(making), "made_by": made_by,
           "wrapper": wrapper and str(wrapper), "why_no_wrapper": why_no_wrapper}
    status = subprocess.run(sandbox(job, readable, [making])).returncode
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
    readable = [PROJECT, folder, os.getcwd()] + [
        argument for argument in options.command if argument.startswith("/")]
    template, template_lock = ready_template(folder, readable)
    wrapper, why_no_wrapper = emulator_files()

    # Held for the whole run: two runs of one state would share a prefix.
    state_lock = locked(state)
    state = fresh_ours(state, "run")
    (state / "prefix").mkdir()
    (state / "home").mkdir()
    job = {"action": "run", "template": str(template), "state": str(state),
           "prefix": str(state / "prefix"), "home": str(state / "home"),
           "need_32bit": options.need_32bit, "cpu": options.cpu, "command": options.command,
           "wrapper": wrapper and str(wrapper), "why_no_wrapper": why_no_wrapper}
    command = sandbox(job, readable + [state], [state, *options.write])
    for lock in (template_lock, state_lock):
        os.set_inheritable(lock.fileno(), True)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp(command[0], command)


def check_32bit(options):
    sandbox_start()
    wrapper, why_no_wrapper = emulator_files()
    job = {"action": "check-32bit", "wrapper": wrapper and str(wrapper),
           "why_no_wrapper": why_no_wrapper}
    return subprocess.run(sandbox(job, [PROJECT, os.getcwd()])).returncode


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
        if arguments[:1] == ["--inside"] and len(arguments) == 3:
            return inside(arguments[1], arguments[2])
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
