#!/usr/bin/env python3
"""Runs Wine for the tests, the demo and the benchmark, in namespaces of its own.

    wine.py template [--template DIR]
        makes the Wine prefix template where it is missing or made by another Wine version
    wine.py run --state DIR [--template DIR] [--need-32bit] [--cpu N] -- COMMAND [ARG...]
        runs COMMAND in a prefix of its own, with one wineserver for the whole run
    wine.py check-32bit
        says whether 32-bit Windows programs can run here (status 3 and why when not)

Every command runs in new user, mount and PID namespaces (unshare), whose first process is
this script. Nothing made there outlives them, however the run ends: when that process
ends, the kernel kills every process of the namespace (the wineserver among them) and
drops every mount. Inside:
- /tmp is a tmpfs of the namespace's own (Wine's server folders go there); folders of ours
  that lie under /tmp (a checkout there, say) are bound back into it at their paths.
- Where the kernel cannot run i386 programs itself (32-bit Wine is one), the namespace
  mounts a binfmt_misc of its own (Linux 6.7 and later) and registers QEMU's user-mode
  emulator there, through a wrapper and a preloaded library built into build/wine-i386
  (i386/run-i386, i386/noreplace.c). The machine's own handlers are neither seen nor
  touched. Where the kernel runs them, nothing is registered.
- The prefix, STATE/prefix, is an overlay mount: the template is its lower layer, never
  written; every write lands in STATE/layers/upper.
- Wine's environment: no display, no debug output, no Mono or Gecko installers, no desktop
  integration (menus, MIME types), HOME in STATE/home, no TMPDIR (/tmp is private).

COMMAND gets that environment (WINEPREFIX among it) and the variables WINE and WINESERVER
naming the loader and the server; LAUNCHERS_WINE_NAMESPACE names the user namespace.

Folders that this script may remove (the template, a run's state) carry a marker file that
only it writes; a folder without one is refused, as is one that is or holds a mount point.
"""

import argparse
import ctypes
import errno
import fcntl
import hashlib
import os
import signal
import subprocess
import sys
import traceback
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[2]
BUILD = PROJECT / "build"
DEFAULT_TEMPLATE = BUILD / "wine-template"
EMULATOR_DIR = BUILD / "wine-i386"
I386_SOURCES = Path(__file__).resolve().parent / "i386"

WINE = "/usr/lib/wine/wine64"  # hands 32-bit programs on to 32-bit Wine
WINE32 = "/usr/lib/wine/wine"  # 32-bit Wine's loader, an i386 Linux program
WINESERVER = "/usr/lib/wine/wineserver"
BINFMT = "/proc/sys/fs/binfmt_misc"
HANDLER = "launchers-i386"

# Written into every folder this script makes and may remove again; nothing else writes it.
MARKER = ".made-by-launchers-scripts"
MARKER_TEXT = "made by the launchers' scripts as a %s folder; they may remove it\n"
MADE_BY = ".made-by"  # the template's last file: whole, and for which Wine
NAMESPACE_VARIABLE = "LAUNCHERS_WINE_NAMESPACE"

# i386 ELF executables: the emulator's usual magic and mask. F opens the wrapper when it is
# registered; P hands it the program's argv[0].
I386_MAGIC = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
I386_MASK = r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"


class Refused(Exception):
    """A folder that is not ours to remove or fill, or a wrong use."""


class NoNamespace(Exception):
    """No namespace can be made here: no Wine run can happen."""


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
    """Makes FOLDER (which must not exist) and marks it as ours, for KIND."""
    folder = Path(os.path.realpath(folder))
    folder.parent.mkdir(parents=True, exist_ok=True)
    folder.mkdir()
    (folder / MARKER).write_text(MARKER_TEXT % kind)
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
    """rm -rf that never follows a symbolic link (shutil.rmtree follows none either)."""
    if os.path.islink(path) or not os.path.isdir(path):
        os.unlink(path)
        return
    for entry in os.scandir(path):
        remove_tree(entry.path)
    os.rmdir(path)


def fresh_ours(folder, kind):
    """FOLDER, made afresh: an earlier one removed first if it is ours, for KIND."""
    remove_ours(folder, kind)
    return make_ours(folder, kind)


def locked(path):
    """A lock file beside PATH, held until the returned file is closed: build trees and
    parallel tests share the template and the emulator's files."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    lock = open(str(path) + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


# ---------------------------------------------------------------------------------------
# The environment


def environment(prefix, home, extra=None):
    """Wine's environment: this process's, less what would open windows, pick another
    prefix or locale, or write into the user's own folders."""
    # TMPDIR too: /tmp is the namespace's own, and Debian 13's wineserver (Wine 10) aborts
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


def server(env, flag):
    subprocess.run([WINESERVER, flag], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


# ---------------------------------------------------------------------------------------
# Entering the namespaces


def own_namespace():
    return os.readlink("/proc/self/ns/user")


def in_namespace():
    """Whether this process is the first of namespaces that enter() made: the variable names
    the user namespace it was started from, which must be another."""
    started_from = os.environ.get(NAMESPACE_VARIABLE, "")
    return (os.getpid() == 1 and started_from.startswith("outside ")
            and started_from != "outside " + own_namespace())


def enter(arguments):
    """Becomes unshare, which starts this script again, with ARGUMENTS, as the first process
    of new user, mount and PID namespaces. Whatever ends unshare (a signal, a timeout's
    kill), --kill-child makes the kernel kill that first process, and with it every process
    of the namespace."""
    command = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private",
               "--pid", "--fork", "--kill-child", "--mount-proc",
               sys.executable, str(Path(__file__).resolve()), "--inside", *arguments]
    # A chroot cannot make one (EPERM), nor can a system that switched them off: said
    # plainly, instead of in unshare's words.
    trial = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True, text=True)
    if trial.returncode != 0:
        raise NoNamespace(
            "Wine runs here need a user namespace of their own, and none can be made (%s). "
            "Inside a chroot none ever can: run in a root of its own mount namespace instead "
            "(scripts/try-fresh-debian.sh does); elsewhere allow them (sysctl "
            "user.max_user_namespaces, kernel.unprivileged_userns_clone)"
            % (trial.stderr.strip() or "status %d" % trial.returncode))
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvp(command[0], command)
    except OSError as error:
        raise NoNamespace("cannot start unshare (util-linux): %s" % error)


libc = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_REC, MNT_DETACH = 0x1000, 0x4000, 2


def mount(source, target, kind=None, flags=0, options=None):
    encode = lambda text: None if text is None else os.fsencode(str(text))
    if libc.mount(encode(source), encode(target), encode(kind), flags, encode(options)) != 0:
        number = ctypes.get_errno()
        raise OSError(number, "mount %s on %s: %s" % (kind or source, target,
                                                      os.strerror(number)))


def private_tmp(keep):
    """Mounts a tmpfs of the namespace's own on /tmp, and binds back the folders of KEEP
    that lay under it (by the top folder under /tmp that holds each)."""
    tmp = os.path.realpath("/tmp")
    tops = set()
    for path in keep:
        path = os.path.realpath(path)
        if path.startswith(tmp + "/"):
            tops.add(os.path.join(tmp, path[len(tmp) + 1:].split("/")[0]))
    # Opened before the tmpfs hides them; bound from the open folder afterwards.
    held = {top: os.open(top, os.O_PATH | os.O_DIRECTORY) for top in tops if os.path.isdir(top)}
    mount("tmpfs", tmp, "tmpfs", 0, "mode=1777")
    for top, descriptor in held.items():
        os.mkdir(top)
        mount("/proc/self/fd/%d" % descriptor, top, None, MS_BIND | MS_REC)
        os.close(descriptor)


def emulator_files():
    """The emulator's wrapper and the library it preloads, built once into build/wine-i386
    from their sources (made again when the sources change). The wrapper's path."""
    stamp = hashlib.sha256()
    for name in ("noreplace.c", "run-i386"):
        stamp.update((I386_SOURCES / name).read_bytes())
    stamp = stamp.hexdigest()
    folder = Path(os.path.realpath(EMULATOR_DIR))
    with locked(folder):
        if (folder / "source.sha256").is_file() and (
                folder / "source.sha256").read_text().strip() == stamp:
            return folder / "run-i386"
        folder = fresh_ours(folder, "emulator")
        library = folder / "libnoreplace.so"
        subprocess.run(["clang", "--target=i386-linux-gnu", "-shared", "-nostdlib", "-O2",
                        "-fPIC", "-Wall", "-Wextra", "-Werror", "-o", str(library),
                        str(I386_SOURCES / "noreplace.c")], check=True)
        wrapper = folder / "run-i386"
        wrapper.write_text((I386_SOURCES / "run-i386").read_text()
                           .replace("@LIBRARY@", str(library)))
        wrapper.chmod(0o755)
        (folder / "source.sha256").write_text(stamp + "\n")
        return wrapper


NO_I386 = "this kernel cannot run i386 programs"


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


def enable_32bit():
    """Makes 32-bit programs runnable in this namespace; None, or why it cannot be done."""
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
                "cannot give a namespace a binfmt_misc of its own for the emulator (that "
                "takes Linux 6.7 or later). Boot a kernel with IA32 emulation (the "
                "CONFIG_IA32_EMULATION option; Debian's own kernels have it, some need the "
                "boot option ia32_emulation=1) or one of Linux 6.7 or later")
    wrapper = emulator_files()
    with open(os.path.join(BINFMT, "register"), "w") as register:
        register.write(":%s:M::%s:%s:%s:PF" % (HANDLER, I386_MAGIC, I386_MASK, wrapper))
    answer = starts_32bit()
    return None if answer is True else "under the emulator: " + answer


def start_namespace(keep):
    """The namespace's own /tmp and, where wanted, 32-bit programs. None, or why 32-bit
    programs cannot run."""
    private_tmp(keep)
    return enable_32bit()


# ---------------------------------------------------------------------------------------
# The template


def template_made_by():
    version = subprocess.run([WINE, "--version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    return "%s, debugger off in both registry views, user folders in the prefix" % version


def template_whole(template):
    """Whether TEMPLATE was made whole, by this Wine: a cheap look, no hashing."""
    made_by = Path(template) / MADE_BY
    return is_ours(template, "template") and made_by.is_file() and \
        made_by.read_text().strip() == template_made_by()


def plain_user_folders(prefix):
    """Wine links each user's Documents, Desktop, Downloads and the like to HOME; in our
    prefixes they are plain folders, so that nothing a program writes there leaves it."""
    users = Path(prefix) / "drive_c" / "users"
    for user in users.iterdir() if users.is_dir() else []:
        for entry in user.iterdir():
            if entry.is_symlink():
                entry.unlink()
                entry.mkdir()


def make_template(template):
    """Makes the template at TEMPLATE unless it is whole (inside the namespace)."""
    template = Path(os.path.realpath(template))
    if template_whole(template):
        return
    print("Making a Wine prefix template in %s (once per Wine version; half a minute)"
          % template, file=sys.stderr)
    template = fresh_ours(template, "template")
    home = template / "home-while-making"
    env = environment(template, home)
    home.mkdir()
    # .made-by is written only for a template that was made whole.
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
    remove_tree(home)
    # Names the server's folder of the template's own run, in a /tmp now gone.
    (template / "wineserver").unlink(missing_ok=True)
    (template / MADE_BY).write_text(template_made_by() + "\n")


def checked_template_path(template):
    """The template's physical path, if it is ours, or a folder that does not exist yet."""
    template = Path(os.path.realpath(template))
    refuse_unless_ours(template, "template",
                       "as the Wine prefix template (LAUNCHERS_WINE_TEMPLATE)")
    for character in ",:\\":
        if character in str(template):
            raise Refused("the template's path %s holds %r, which an overlay mount cannot "
                          "take" % (template, character))
    return template


# ---------------------------------------------------------------------------------------
# A run


def run_inside(options):
    template = checked_template_path(options.template)
    state = Path(os.path.realpath(options.state))
    keep = [PROJECT, BUILD, template, state, os.getcwd()] + [
        argument for argument in options.command if argument.startswith("/")]
    why_not_32bit = start_namespace(keep)
    if why_not_32bit and options.need_32bit:
        print("32-bit Windows programs cannot run here: %s." % why_not_32bit, file=sys.stderr)
        return 3
    with locked(template):
        make_template(template)

    # Held for the whole run: two runs of one state would share a prefix.
    state_lock = locked(state)
    state = fresh_ours(state, "run")
    upper, work, prefix, home = (state / "layers" / "upper", state / "layers" / "work",
                                 state / "prefix", state / "home")
    for folder in (upper, work, prefix, home):
        folder.mkdir(parents=True)
    mount("overlay", prefix, "overlay", 0,
          "lowerdir=%s,upperdir=%s,workdir=%s" % (template, upper, work))

    env = environment(prefix, home, {"WINE": WINE, "WINESERVER": WINESERVER,
                                     "LAUNCHERS_WINE_STATE": str(state)})
    if why_not_32bit:
        env["LAUNCHERS_NO_32BIT"] = why_not_32bit
    pinned = [] if options.cpu is None else ["taskset", "-c", str(options.cpu)]
    # One server for the whole run. Wine's services start with the first process and keep
    # what it inherits, so that one is given nothing worth keeping.
    subprocess.run([*pinned, WINESERVER, "-p"], env=env, check=True)
    subprocess.run([*pinned, WINE, "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    try:
        status = subprocess.run(options.command, env=env).returncode
    finally:
        server(env, "-k")
        # The overlay's work folder holds a folder of mode 000 that its owner could not
        # remove from outside; the upper layer stays for a look after the run.
        if libc.umount2(os.fsencode(str(prefix)), MNT_DETACH) == 0:
            remove_tree(work)
        state_lock.close()
    return status


def check_32bit_inside(options):
    why_not = start_namespace([PROJECT, BUILD])
    if why_not:
        print("32-bit Windows programs cannot run here: %s." % why_not, file=sys.stderr)
        return 3
    return 0


def template_inside(options):
    template = checked_template_path(options.template)
    start_namespace([PROJECT, BUILD, template])
    with locked(template):
        make_template(template)
    return 0


def parse(arguments):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    commands = parser.add_subparsers(dest="action", required=True)
    for name in ("template", "run", "check-32bit"):
        command = commands.add_parser(name)
        command.add_argument("--template", default=os.environ.get(
            "LAUNCHERS_WINE_TEMPLATE", str(DEFAULT_TEMPLATE)))
        if name == "run":
            command.add_argument("--state", required=True,
                                 help="the run's folder: prefix layers, HOME, scratch")
            command.add_argument("--need-32bit", action="store_true",
                                 help="fail (status 3) where 32-bit programs cannot run")
            command.add_argument("--cpu", type=int, help="the CPU the wineserver runs on")
            command.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(arguments)
    if options.action == "run":
        if options.command[:1] == ["--"]:
            options.command = options.command[1:]
        if not options.command:
            parser.error("run: no command")
    return options


def first_process(work):
    """The namespace's first process: runs WORK in a child and reaps every process that
    ends orphaned here (Wine leaves many) until that child ends; its status is the run's.
    The first process of a PID namespace gets only the signals it handles: these end it at
    once, and with it, by the kernel's hand, every process of the namespace."""
    child = os.fork()
    if child == 0:
        status = 1
        try:
            status = work()
        except Refused as refusal:
            print("wine.py: %s" % refusal, file=sys.stderr)
            status = 2
        except KeyboardInterrupt:
            status = 130
        except SystemExit as leaving:
            status = leaving.code if isinstance(leaving.code, int) else 1
        except BaseException:  # said, and the namespace ends all the same
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE,
                   signal.SIGQUIT):
        signal.signal(number, lambda number, frame: os._exit(128 + number))
    while True:
        pid, status = os.wait()
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            return code if code >= 0 else 128 - code


def main(arguments):
    options = parse(arguments)
    try:
        if not options.inside:
            # Refused here already, before any namespace is made: a folder not ours.
            checked_template_path(options.template)
            if options.action == "run":
                refuse_unless_ours(Path(os.path.realpath(options.state)), "run",
                                   "as the run's folder")
            os.environ[NAMESPACE_VARIABLE] = "outside " + own_namespace()
            return enter(arguments)
        if not in_namespace():
            raise Refused("--inside is for this script's own use")
        # For the command: the namespace it runs in (scripts/demo.sh checks it).
        os.environ[NAMESPACE_VARIABLE] = own_namespace()
        action = {"run": run_inside, "template": template_inside,
                  "check-32bit": check_32bit_inside}[options.action]
        return first_process(lambda: action(options))
    except Refused as refusal:
        print("wine.py: %s" % refusal, file=sys.stderr)
        return 2
    except NoNamespace as why:
        print("wine.py: %s" % why, file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
