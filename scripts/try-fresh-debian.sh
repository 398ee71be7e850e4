#!/usr/bin/env bash
# Tries the README's two commands as a new user would: in a fresh minimal Debian root made
# with mmdebstrap, with nothing installed but git, on a clone of this checkout's current
# commit. Prints each step's result and time, then removes the root.
#   scripts/try-fresh-debian.sh [--keep | --clean] [--container] 12|13
# Needs root, mmdebstrap, Debian's mirror and Linux 6.7 or later. What it changes, how the
# root is shut in and what --container does: docs/fresh-root.md. For the script's own test,
# LAUNCHERS_TRY_ROOT_FROM=DIR copies the prepared root DIR in place of running mmdebstrap.
# shellcheck disable=SC2317 # the steps' functions run through step and the traps
set -uo pipefail
cd "$(dirname "$(readlink -f "$0")")/.." || exit 1

usage() {
  echo "usage: $0 [--keep | --clean] [--container] 12|13" >&2
  exit 2
}
keep="" clean="" container="" release=""
for argument; do
  case $argument in
  --keep) keep=1 ;;
  --clean) clean=1 ;;
  --container) container=1 ;;
  12 | bookworm) release=bookworm ;;
  13 | trixie) release=trixie ;;
  *) usage ;;
  esac
done
[ -n "$release" ] && [ "$keep$clean" != 11 ] || usage
[ "$(id -u)" -eq 0 ] || {
  echo "$0: needs root (mmdebstrap, namespaces)" >&2
  exit 2
}
prepared=${LAUNCHERS_TRY_ROOT_FROM:-}
[ -n "$clean$prepared" ] || command -v mmdebstrap >/dev/null || {
  echo "$0: needs mmdebstrap (apt-get install mmdebstrap)" >&2
  exit 2
}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

# The root's uids and gids 0-65535 are the host's 1879048192 (0x70000000) on: above the
# ranges that systemd-nspawn hands out, and no user's, group's or subordinate range's here.
base=1879048192
for table in /etc/passwd /etc/group /etc/subuid /etc/subgid; do
  [ ! -r "$table" ] || awk -F: -v low=$base -v high=$((base + 65536)) '
    FILENAME ~ /sub/ ? $2 < high && $2 + $3 > low : $3 >= low && $3 < high {
      print FILENAME ": " $1 " takes ids the root would use (" low "-" high - 1 ")"; bad = 1
    }
    END { exit bad }' "$table" >&2 || exit 1
done

# git reads the checkout first, before any minute is spent. Run by root in another user's
# checkout (not through sudo), git refuses it and says how to go on.
[ -n "$clean" ] || commit=$(git rev-parse HEAD) || exit 2

# What the script makes in the checkout belongs to the checkout's owner, also run with
# sudo: build/ and build/fresh-debian if it makes them (made by that user), the log and the
# lock.
owner=$(stat -c %u:%g .)
[ -n "$clean" ] || setpriv --reuid="${owner%:*}" --regid="${owner#*:}" --clear-groups \
  mkdir -p build/fresh-debian || exit 1
# Paths from here on are physical: build/ may be a symbolic link.
place=$(cd build/fresh-debian 2>/dev/null && pwd -P) || {
  echo "$0: no build/fresh-debian here: nothing to clean" >&2
  exit 0
}
root=$place/$release
log=$root.log
marker=.made-by-try-fresh-debian
marker_text="made by scripts/try-fresh-debian.sh as $root"

# One run per root at a time.
exec 9>>"$root.lock" && chown -h "$owner" "$root.lock" || exit 1
flock -n 9 || {
  echo "$0: another run uses $root" >&2
  exit 1
}

# remove_root: removes the root if this script made it for this very path and nothing is
# mounted at or under it; else says why not.
remove_root() {
  [ -e "$root" ] || [ -L "$root" ] || return 0
  local why="" point
  if [ -L "$root" ] || [ ! -d "$root" ]; then
    why="it is not a folder"
  elif [ -L "$root/$marker" ] || [ ! -f "$root/$marker" ] ||
    [ "$(cat "$root/$marker")" != "$marker_text" ]; then
    why="it lacks the marker $marker naming its path, which this script writes into each root"
  fi
  while read -r _ _ _ _ point _; do
    printf -v point %b "${point//\\/\\0}" # mountinfo writes a blank as \040, and so on
    [[ -n "$why" || ("$point" != "$root" && "$point" != "$root"/*) ]] ||
      why="something is mounted at or under it"
  done </proc/self/mountinfo
  [ -z "$why" ] || {
    echo "$0: left $root in place: $why" >&2
    return 1
  }
  rm -rf --one-file-system -- "$root"
  [ ! -e "$root" ] || {
    echo "$0: could not remove all of $root" >&2
    return 1
  }
  echo "removed $root" || true # its output may be closed
}

# run COMMAND...: runs COMMAND in a PID namespace of its own, which the kernel empties when
# its first process dies: unshare kills that one when unshare dies (--kill-child), and
# unshare dies with this script (--pdeathsig), whatever ends it. Its /proc is its own
# (bubblewrap looks itself up there), in a mount namespace of its own.
step_pid=""
run() {
  (
    trap - PIPE # ignored by this script alone (below)
    exec setpriv --pdeathsig KILL -- unshare --pid --fork --kill-child --mount-proc -- "$@"
  ) &
  step_pid=$!
  wait "$step_pid"
  local status=$?
  step_pid=""
  return "$status"
}
# stop_step: its first process first, so that unshare ends only once all in it have ended.
stop_step() {
  [ -n "$step_pid" ] || return 0
  pkill -KILL -P "$step_pid" || kill -KILL "$step_pid"
  wait "$step_pid"
}

# The root's ids: a user namespace that maps them, held open as descriptor 8. Root writes
# the map itself (unshare --map-users would run newuidmap, which wants /etc/subuid entries,
# even from root). The ids must exist here: not so in a user namespace that maps fewer.
if [ -z "$clean$container" ]; then
  coproc maker { exec unshare --user -- sh -c 'echo made && exec cat'; }
  # shellcheck disable=SC2154 # maker_PID is set by coproc
  if ! { read -r _ <&"${maker[0]}" && echo "0 $base 65536" >"/proc/$maker_PID/uid_map" &&
    echo "0 $base 65536" >"/proc/$maker_PID/gid_map" && exec 8<"/proc/$maker_PID/ns/user"; } \
    2>/dev/null; then
    echo "$0: could not map the root's ids onto $base to $((base + 65535)), which must" \
      "exist in this user namespace: run the script on the host itself, or with --container" >&2
    exit 1
  fi
  kill "$maker_PID"
  wait "$maker_PID" 2>/dev/null
fi

# as_root_ids COMMAND...: runs COMMAND as the root's uid 0, with the root bound at /mnt by
# the host's root first: that uid need not pass through the checkout's folders (a home
# folder of mode 700). Its /tmp is open to all: the host's root makes it, not that uid.
as_root_ids() {
  run bwrap --bind / / --dev-bind /dev /dev --perms 1777 --tmpfs /tmp --bind "$root" /mnt -- \
    nsenter --user=/proc/self/fd/8 --setuid 0 --setgid 0 -- "$@"
}

# in_root COMMAND LINES: runs COMMAND in the root as a fresh login would, into the log, then
# prints the log's last LINES lines. The root is the root of namespaces of its own (mount,
# PID, UTS, IPC), /dev and /proc its own, /proc/sys and /sys read-only, and a binfmt_misc
# of its own (Linux 6.7 on): the host's handlers neither touched nor used. --container: the
# host's ids, /dev and /sys, as container engines give them, /proc/sys read-only.
login=(env -i HOME=/root TERM=dumb LANG=C.UTF-8
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -o pipefail -c)
in_root() {
  if [ -n "$container" ]; then
    run bwrap --bind "$root" / --dev-bind /dev /dev --proc /proc --bind /sys /sys \
      --ro-bind /proc/sys /proc/sys --unshare-pid -- "${login[@]}" "$1"
  else
    as_root_ids bwrap --bind /mnt / --dev /dev --proc /proc --ro-bind /proc/sys /proc/sys \
      --ro-bind /sys /sys --perms 1777 --tmpfs /tmp --unshare-pid --unshare-uts --unshare-ipc \
      -- bash -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
        echo "no binfmt_misc instance for the root (Linux 6.7 or later makes one)"
        exec "$@"' bash "${login[@]}" "$1"
  fi >>"$log" 2>&1
  local status=$?
  tail -n "$2" "$log"
  return "$status"
}

# make_root: a fresh root with git, whose files belong to the root's own ids, as mmdebstrap
# writes them from inside the namespaces (for --container, to the host's root).
make_root() {
  remove_root || return 1
  mkdir -- "$root" && printf '%s\n' "$marker_text" >"$root/$marker" || return 1
  : >"$log" && chown -h "$owner" "$log" || return 1
  if [ -n "$prepared" ]; then
    cp -a -- "$prepared/." "$root/" && { [ -n "$container" ] || chown -R "$base:$base" -- "$root"; }
  elif [ -n "$container" ]; then
    run mmdebstrap --mode=root --skip=check/empty --variant=minbase \
      --include=git,ca-certificates "$release" "$root" "$mirror"
  else
    chown -R "$base:$base" -- "$root" &&
      as_root_ids unshare --mount --pid --uts --ipc --fork --propagation private -- \
        env -i PATH="$PATH" HOME=/ sh -c 'cd / && exec "$@"' sh mmdebstrap --mode=unshare \
        --skip=check/empty --variant=minbase --include=git,ca-certificates "$release" /mnt \
        "$mirror"
  fi >>"$log" 2>&1 || {
    tail -n 20 "$log"
    return 1
  }
  cp --remove-destination /etc/resolv.conf "$root/etc/resolv.conf"
}

# clone: this checkout's commit in the root's /root/launchers, owned by the root's uid 0.
# Copied, never hard-linked: the chown must not reach this checkout's own files.
clone() {
  run git clone -q --no-hardlinks "$PWD" "$root/root/launchers" &&
    git -C "$root/root/launchers" checkout -q "$commit" &&
    { [ -n "$container" ] || chown -R "$base:$base" -- "$root/root/launchers"; }
}

# step NAME COMMAND...: runs one step, then says its result and time.
step() {
  local name=$1 started=$SECONDS result=ok status
  shift
  echo "== $name"
  "$@"
  status=$?
  [ $status -eq 0 ] || result="FAILED ($status)"
  echo "== $name: $result in $((SECONDS - started)) s"
  return "$status"
}

if [ -n "$clean" ]; then
  remove_root
  exit
fi

# On any end: the running step stopped, then the root removed (unless --keep). A signal
# ends the script through its exit; signals during the cleanup are ignored. A closed output
# (| tee whose tee died, a dropped ssh session) must not end it: writes then merely fail.
finish() {
  local code=$?
  trap '' INT TERM HUP QUIT
  stop_step
  if [ -z "$keep" ]; then
    remove_root || ((code)) || code=1
  elif [ -d "$root" ]; then
    echo "kept $root; $0 --clean $release removes it"
  fi
  exit "$code"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 131' QUIT
trap '' PIPE

untried=$(git diff --quiet HEAD || echo ' (uncommitted changes are not tried)')
echo "Debian $release${container:+ (as a container would run it)}, commit ${commit:0:7}$untried"
step "mmdebstrap $release (minbase, git)" make_root &&
  step "git clone" clone &&
  step "./scripts/test.sh, du -sh build" in_root 'cd /root/launchers && ./scripts/test.sh &&
    du -sh build' 6 &&
  step "./scripts/demo.sh, du -sh build" in_root 'cd /root/launchers && ./scripts/demo.sh &&
    du -sh build' 31
status=$?
echo "The whole output: $log"
exit $status
