#!/usr/bin/env python3
"""Runs a command in a sandbox over a Wine prefix of its own.

    wine.py [--i386 WRAPPER [--emulated]] [--write DIR]... STATE -- COMMAND [ARG...]

STATE, a folder under build/, is made anew; it holds HOME and whatever COMMAND keeps. The
prefix is an overlay of the one template, build/wine-template, made here when missing or
made by another Wine. With --i386 the run starts 32-bit programs: where the kernel cannot
run i386 programs (with --emulated, everywhere: its test), the emulator's WRAPPER is
registered in the sandbox's own binfmt_misc.

Status 77 and why where no sandbox can be made; 3 and why where 32-bit programs cannot run;
2 for a wrong use. How the sandbox shuts a run in: docs/wine.md.
"""

import argparse
import fcntl
import grp
import os
import pwd
import subprocess
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[2]
BUILD = Path(os.path.realpath(PROJECT / "build"))
TEMPLATE = BUILD / "wine-template"
WINE = "/usr/lib/wine/wine64"  # hands 32-bit programs on to 32-bit Wine
NO_SANDBOX = 77
# Bumped whenever the template is made differently, so that an old one is made again.
RECIPE = "2: debugger off in both registry views, user folders in the prefix"
I386_MADE = "made with 32-bit Windows programs running\n"

# Where the machine's services keep their sockets (D-Bus, Docker, systemd...): empty folders
# of the sandbox's own. No run needs one; a socket elsewhere that a run reaches sees nobody.
SOCKET_FOLDERS = ("/tmp", "/run", "/var/run", "/var/tmp", "/var/lock")

# The sandbox's first step, as the root of its user namespace with that namespace's
# capabilities: its binfmt_misc with the emulator where a 32-bit run needs one, and the
# overlay prefix, whose layers lie on the sandbox's /tmp and go with it. Then the run,
# without any capability: none inherited, none in the bounding set, and no_new_privs, so that
# nothing in it can remount or undo these mounts. $1: the template (empty: the prefix is
# being made), $2: the emulator's wrapper (empty: no 32-bit run), $3: "emulated" for the
# emulator even where the kernel runs i386 programs itself; then the run's command.
MOUNTS = r"""
set -e
lower=$1 wrapper=$2 emulated=$3
shift 3
cannot() { echo "32-bit Windows programs cannot run here: $*" >&2; exit 3; }
if [ -n "$wrapper" ]; then
  own=
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null && own=1
  status=0
  /usr/lib/wine/wine --version >/dev/null 2>&1 || status=$?
  # bash gives 126 when the kernel refuses the program's format: no i386 support here.
  # binfmt_misc's handlers come before the kernel's own loader.
  if [ -n "$own" ] && { [ $status -eq 126 ] || [ -n "$emulated" ]; }; then
    printf ':launchers-i386:M::%s:%s:%s:PF' \
      '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00' \
      '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
      "$wrapper" >/proc/sys/fs/binfmt_misc/register
    /usr/lib/wine/wine --version >/dev/null 2>&1 || cannot "32-bit Wine fails under the emulator ($wrapper)"
  elif [ $status -eq 127 ]; then
    cannot "32-bit Wine (/usr/lib/wine/wine, Debian's wine32:i386) is not installed"
  elif [ $status -ne 0 ]; then
    cannot "this kernel cannot run i386 programs (32-bit Wine is one), and it gives a" \
      "sandbox no binfmt_misc of its own for the emulator (Linux 6.7 or later). Boot a kernel" \
      "with IA32 emulation (Debian's own have it; some need ia32_emulation=1)"
  fi
fi
if [ -n "$lower" ]; then
  mkdir -p /tmp/layers/upper /tmp/layers/work
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=/tmp/layers/upper,workdir=/tmp/layers/work" "$WINEPREFIX"
fi
exec setpriv --inh-caps=-all --ambient-caps=-all --bounding-set=-all --no-new-privs -- "$@"
"""

# Then, without capabilities: one wineserver for the whole run, and Wine's services started
# by a first process that has nothing for them to keep (they hold what it inherits).
START = r"""
"$WINESERVER" -p
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1
exec "$@"
"""

# What makes the template, in a sandbox of its own: a crash ends the program instead of
# waiting in Wine's debugger, in both registry views (32-bit programs read the other one).
MAKE_TEMPLATE = r"""
set -e
"$WINE" wineboot -i
key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
for view in /reg:64 /reg:32; do
  "$WINE" reg add "$key" /v Debugger /d no-debugger-here.exe /f $view
  "$WINE" reg add "$key" /v Auto /d 1 /f $view
done
"$WINESERVER" -w
"""


class Refused(Exception):
    """A wrong use: status 2."""


class NoSandbox(Exception):
    """No sandbox can be made here: status 77, which ctest reports as skipped."""


# ---------------------------------------------------------------------------------------
# Who the sandbox is outside: for an ordinary user, that user (bubblewrap maps nothing
# else); for root, the checkout's owner where that is an ordinary user (what a run writes
# under build/ stays theirs), else an id that no account, group or subordinate range here
# has. Either way a service that asks who its peer is never sees root.


def in_ranges(number, table, first):
    """Whether NUMBER lies in a range of TABLE: /etc/subuid's NAME:FIRST:COUNT (FIRST in
    column 1) or uid_map's INSIDE OUTSIDE COUNT (column 0 here)."""
    try:
        rows = [line.replace(":", " ").split() for line in Path(table).read_text().splitlines()]
    except OSError:
        return False
    return any(len(row) == 3 and int(row[first]) <= number < int(row[first]) + int(row[2])
               for row in rows)


def free(number):
    for find in (pwd.getpwuid, grp.getgrgid):
        try:
            find(number)
            return False
        except KeyError:
            pass
    return (in_ranges(number, "/proc/self/uid_map", 0)  # a mapped root has fewer ids
            and in_ranges(number, "/proc/self/gid_map", 0)
            and not in_ranges(number, "/etc/subuid", 1)
            and not in_ranges(number, "/etc/subgid", 1))


def identity():
    if os.geteuid() != 0:
        return None
    owner = os.stat(PROJECT)
    if owner.st_uid != 0:
        return owner.st_uid
    # Just above the ids scripts/try-fresh-debian.sh gives its roots; inside such a root,
    # the highest free one below nobody.
    for number in (0x70010000, *range(65533, 999, -1)):
        if free(number):
            return number
    raise NoSandbox("no uid is free here for the sandbox (every candidate is taken in "
                    "/etc/passwd, /etc/group, /etc/subuid or /etc/subgid)")


def give(folder, uid):
    """Started by root: FOLDER and all it holds to the sandbox's uid."""
    if uid is not None:
        for parent, folders, files in os.walk(folder):
            for name in [parent] + [os.path.join(parent, entry) for entry in folders + files]:
                os.lchown(name, uid, uid)


# ---------------------------------------------------------------------------------------
# The sandbox: bubblewrap, with user, PID, IPC and network namespaces of its own (only a
# loopback device: no abstract socket or address of the machine's), the machine read-only,
# its own /dev, /tmp and socket folders. Started by root, an outer bwrap first opens the
# folders on the way to the checkout that the sandbox's uid may not enter (/root), and makes
# the PID namespace and its /proc (where /proc is masked, as in a container, a user namespace
# may mount none); setpriv then drops to that uid, and the inner bwrap maps it to 0.


def closed(folders, uid):
    """The folders on the way to FOLDERS that UID may not enter (/root holding the
    checkout, say), a folder before those inside it."""
    found = set()
    for folder in folders:
        path = "/"
        for name in Path(folder).parts[1:]:
            path = os.path.join(path, name)
            status = os.stat(path)
            search = 0o100 if status.st_uid == uid else 0o010 if status.st_gid == uid else 0o001
            if not status.st_mode & search:
                found.add(path)
    return sorted(found)


def sandbox(readable, writable, uid):
    """The command up to the sandbox's first step, READABLE folders readable (bound back
    where a folder of the sandbox's own hides them) and WRITABLE ones writable."""
    outer, inner = [], ["bwrap", "--unshare-user", "--uid", "0", "--gid", "0", "--ro-bind",
                        "/", "/", "--unshare-ipc", "--unshare-net", "--die-with-parent"]
    if uid is None:
        inner += ["--unshare-pid", "--proc", "/proc"]
    else:
        outer = ["bwrap", "--die-with-parent", "--bind", "/", "/", "--dev-bind", "/dev", "/dev",
                 "--unshare-pid", "--proc", "/proc"]
        for folder in closed(readable + writable, uid):
            # An open folder with the same entries in its place; theirs modes still hold.
            outer += ["--tmpfs", folder]
            for entry in os.scandir(folder):
                outer += (["--symlink", os.readlink(entry.path), entry.path]
                          if entry.is_symlink() else ["--bind", entry.path, entry.path])
        outer += ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"]
    # Root inside may be the machine's root where bwrap is setuid: none of the kernel's
    # settings, and a /dev of its own.
    inner += ["--dev", "/dev", "--ro-bind", "/proc/sys", "/proc/sys",
              "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"]
    own = [folder for folder in SOCKET_FOLDERS
           if os.path.isdir(folder) and not os.path.islink(folder)]
    for folder in own:
        inner += ["--tmpfs", folder]
    for folder in sorted(set(readable) - set(writable)):
        if any(folder == hidden or folder.startswith(hidden + "/") for hidden in own):
            inner += ["--ro-bind", folder, folder]
    for folder in sorted(writable):
        inner += ["--bind", folder, folder]
    return outer + inner + ["--cap-add", "ALL", "--chdir", os.getcwd()]


def check_sandbox(readable, uid):
    trial = subprocess.run(sandbox(readable, [], uid) + ["true"], capture_output=True,
                           text=True)
    if trial.returncode != 0:
        raise NoSandbox(
            "Wine runs here need a sandbox of their own (bubblewrap with a user namespace and "
            "a /proc of its own), and none can be made (bwrap said: %s). Inside a chroot none "
            "ever can; elsewhere allow user namespaces (sysctl user.max_user_namespaces, "
            "kernel.unprivileged_userns_clone); in a container, run as root"
            % trial.stderr.strip())


def environment(prefix, home, state):
    """Wine's environment: this process's, less what would open windows, pick another prefix
    or locale, or write into the user's folders. No TMPDIR: /tmp is the sandbox's own, and
    Debian 13's wineserver (Wine 10) aborts with "free(): invalid pointer" when it is set."""
    dropped = ("WINE", "LC_", "DISPLAY", "WAYLAND", "XDG_", "TMPDIR", "LAUNCHERS_WINE")
    env = {k: v for k, v in os.environ.items() if not k.startswith(dropped)}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", HOME=str(home), LC_ALL="C.UTF-8",
               # No Mono or Gecko installers; no menu entries or MIME types written into HOME.
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
               WINE=WINE, WINESERVER="/usr/lib/wine/wineserver",
               LAUNCHERS_WINE_STATE=str(state), LAUNCHERS_WINE_UPPER="/tmp/layers/upper")
    return env


def under_build(folder):
    """FOLDER's physical path, which must lie under build/: only there does a run write."""
    path = Path(os.path.realpath(folder))
    if BUILD not in path.parents:
        raise Refused("%s: a run's folders lie under %s" % (folder, BUILD))
    return path


def fresh(folder):
    """FOLDER, under build/, removed with all it holds and made anew; a mount point in it,
    and all under that, are left as they are."""
    folder = under_build(folder)
    removal = subprocess.run(["rm", "-rf", "--one-file-system", "--", str(folder)],
                             capture_output=True, text=True)
    if removal.returncode != 0:
        raise Refused("%s could not be removed: %s" % (folder, removal.stderr.strip()))
    folder.mkdir(parents=True)
    return folder


# ---------------------------------------------------------------------------------------
# The template: made once, in a sandbox of its own, and again when Wine's packages change.


def stamp(uid):
    versions = subprocess.run(["dpkg-query", "-W", "-f", "${Package}:${Architecture} "
                               "${Version}\n", "wine64", "wine32:i386"],
                              capture_output=True, text=True).stdout
    return "%s%s\nfiles of uid %s\n" % (versions, RECIPE, os.geteuid() if uid is None else uid)


def plain_user_folders(prefix, uid):
    """Wine links each user's Documents, Desktop and the like to HOME; here they are plain
    folders (the sandbox's), so that nothing a program writes there leaves the prefix."""
    for user in (prefix / "drive_c" / "users").iterdir():
        for entry in user.iterdir():
            if entry.is_symlink():
                entry.unlink()
                entry.mkdir()
                give(entry, uid)


def ready_template(wrapper, readable, uid):
    """Makes the template where it is missing or stale. Returns its lock, held shared for the
    run's life: runs go side by side, and the maker, holding it alone, waits for them all."""
    lock = open(str(TEMPLATE) + ".lock", "a")
    wanted = stamp(uid)
    # Made by a run of 32-bit programs, the template has Wine's 32-bit half set up too;
    # another run takes either.
    fits = [wanted + I386_MADE] + ([] if wrapper else [wanted])
    stamp_file = TEMPLATE / ".stamp"
    fits_now = lambda: (stamp_file.read_text() if stamp_file.is_file() else None) in fits
    fcntl.flock(lock, fcntl.LOCK_SH)
    if fits_now():
        return lock
    fcntl.flock(lock, fcntl.LOCK_UN)
    fcntl.flock(lock, fcntl.LOCK_EX)
    if not fits_now():
        wanted += I386_MADE if wrapper else ""
        print("Making the Wine prefix template %s (once per Wine version; half a minute)"
              % TEMPLATE, file=sys.stderr, flush=True)
        making = fresh(str(TEMPLATE) + ".making")
        (making / "home").mkdir()
        give(making, uid)
        command = sandbox(readable, [str(making)], uid) + [
            "bash", "-c", MOUNTS, "bash", "", wrapper or "", "", "bash", "-c", MAKE_TEMPLATE]
        env = environment(making / "prefix", making / "home", making)
        status = subprocess.run(command, env=env, stdout=subprocess.DEVNULL).returncode
        if status != 0:
            raise Refused("the template could not be made (status %d); %s is left for a look"
                          % (status, making))
        plain_user_folders(making / "prefix", uid)
        (making / "prefix" / "wineserver").unlink(missing_ok=True)  # a link into a gone /tmp
        (making / "prefix" / ".stamp").write_text(wanted)
        subprocess.run(["rm", "-rf", "--one-file-system", "--", str(TEMPLATE)], check=True)
        (making / "prefix").rename(TEMPLATE)
        subprocess.run(["rm", "-rf", "--", str(making)], check=True)
    fcntl.flock(lock, fcntl.LOCK_SH)
    return lock


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--i386", metavar="WRAPPER",
                        help="the run starts 32-bit programs; the emulator's wrapper")
    parser.add_argument("--emulated", action="store_true",
                        help="with --i386: the emulator also where the kernel runs them")
    parser.add_argument("--write", action="append", default=[], metavar="DIR",
                        help="a folder under build/ the command may write, besides STATE")
    parser.add_argument("state", help="the run's folder, under build/: made anew")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(arguments)
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command or (options.emulated and not options.i386):
        parser.error("no command" if not command else "--emulated without --i386")
    try:
        for character in ",:\\":  # what an overlay's options cannot hold
            if character in str(BUILD):
                raise Refused("%s holds %r, which an overlay mount cannot take"
                              % (BUILD, character))
        state = under_build(options.state)
        write = [str(under_build(folder)) for folder in options.write]
        for folder in write:
            if not os.path.isdir(folder):
                raise Refused("--write %s: no such folder" % folder)
        fresh(state)
        (state / "home").mkdir()
        (state / "prefix").mkdir()
        # The command's own files, and those it is given: their folders.
        readable = [str(PROJECT), os.getcwd(), os.path.dirname(os.path.realpath(sys.executable))]
        readable += [os.path.realpath(word if os.path.isdir(word) else os.path.dirname(word))
                     for word in command if word.startswith("/")]
        readable = [folder for folder in dict.fromkeys(readable) if os.path.isdir(folder)]
        wrapper = options.i386 and os.path.realpath(options.i386)
        if wrapper and not os.access(wrapper, os.X_OK):
            raise Refused("--i386 %s: no such program (CMake's target wine_i386 makes it)"
                          % wrapper)
        if wrapper:
            readable.append(os.path.dirname(wrapper))
        uid = identity()
        check_sandbox(readable, uid)
        lock = ready_template(wrapper, readable, uid)
        for folder in [state, *write]:
            give(folder, uid)
        start = sandbox(readable + [str(TEMPLATE)], [str(state), *write], uid)
    except Refused as refusal:
        print("wine.py: %s" % refusal, file=sys.stderr)
        return 2
    except NoSandbox as why:
        print("wine.py: %s" % why, file=sys.stderr)
        return NO_SANDBOX
    env = environment(state / "prefix", state / "home", state)
    os.set_inheritable(lock.fileno(), True)
    sys.stdout.flush()
    sys.stderr.flush()
    # Becomes the sandbox: INT, TERM and HUP sent here end bwrap, and with it every process
    # of the run; so does the end of this process's parent (--die-with-parent).
    os.execvpe("bwrap", start + ["bash", "-c", MOUNTS, "bash", str(TEMPLATE), wrapper or "",
                                 "emulated" if options.emulated else "", "bash", "-c", START,
                                 "bash", *command], env)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
