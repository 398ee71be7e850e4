#!/usr/bin/env bash
# Tries the README's two commands as a new user would: in a fresh minimal Debian root made
# with debootstrap, with nothing installed but git, on a clone of this checkout's current
# commit. Prints each step's result and time, then cleans up.
#
#   scripts/try-fresh-debian.sh [--keep | --clean] RELEASE    RELEASE: 12, 13, bookworm or trixie
#
# Needs root, debootstrap, Debian's mirror and Linux 6.7 or later (for a binfmt_misc of the
# root's own). A tool for maintainers, not part of the tests: it takes 15 to 20 minutes and
# a few GB of disk.
#
# The root's commands run as the root of namespaces of their own, one set per step, never
# as a chroot: a user namespace that maps uids and gids 0-65535 one to one (so that apt and
# dpkg work as root), a mount namespace whose root is the Debian root itself (pivot_root),
# and PID, UTS and IPC namespaces. So inside it:
# - every mount (/proc, a read-only /sys, a /dev of its own with its own /dev/pts and
#   /dev/shm, binfmt_misc) is the namespace's own and ends with it, however the host's
#   mounts propagate; nothing is ever unmounted on the host;
# - binfmt_misc is an instance of the root's own: what its tests register there never
#   reaches the machine's handlers, nor do the machine's handlers run its programs;
# - the tests can make user, mount and PID namespaces of their own (with a /proc of their
#   own), as they do anywhere else;
# - when a step ends, or the script dies, whatever signal, every process of it dies with
#   its PID namespace.
# Its root is still uid 0 to the kernel, for the files and the settings under /proc/sys
# that are not the namespaces' own: a tool to try this project's scripts, not a sandbox.
# debootstrap itself runs as the host's root, in a mount and PID namespace of its own.
#
# On this machine it changes only build/fresh-debian/: RELEASE (the root), RELEASE.log and
# RELEASE.lock. The root is removed at the end, also after INT, TERM, HUP, QUIT or a closed
# output; --keep leaves it for a look around, --clean RELEASE removes it later. A root is
# only removed if it carries the marker this script wrote into it for that very path and
# nothing is mounted at or under it; otherwise it is left whole, with a message. Paths are
# compared physically: build/ may be a symbolic link.
#
# For the script's own test: LAUNCHERS_TRY_ROOT_FROM=DIR copies the prepared root DIR in
# place of running debootstrap.
# shellcheck disable=SC2317 # the steps' functions run through step and the traps
set -uo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$self")/.." || exit 1

keep=""
clean=""
case ${1:-} in
--keep) keep=1 && shift ;;
--clean) clean=1 && shift ;;
esac
case ${1:-} in
12 | bookworm) release=bookworm ;;
13 | trixie) release=trixie ;;
*)
  echo "usage: $0 [--keep | --clean] 12|13" >&2
  exit 2
  ;;
esac
[ "$(id -u)" -eq 0 ] || {
  echo "$0: needs root (debootstrap, namespaces)" >&2
  exit 2
}
prepared=${LAUNCHERS_TRY_ROOT_FROM:-}
[ -n "$clean" ] || [ -n "$prepared" ] || command -v debootstrap >/dev/null || {
  echo "$0: needs debootstrap (apt-get install debootstrap)" >&2
  exit 2
}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

# A closed output (| tee whose tee died, a dropped ssh session) must not end the script
# before it has cleaned up: writes then merely fail.
trap '' PIPE

# The physical path of build/fresh-debian, resolved once: everything below uses it.
if [ -z "$clean" ]; then
  mkdir -p build/fresh-debian || exit 1
fi
place=$(cd ./build/fresh-debian 2>/dev/null && pwd -P) || {
  echo "$0: no build/fresh-debian here: nothing to clean" >&2
  exit 0
}
root=$place/$release
log=$root.log
marker=.made-by-try-fresh-debian
marker_text="made by scripts/try-fresh-debian.sh as $root"

# One run per root at a time.
exec 9>>"$root.lock"
if ! flock -n 9; then
  echo "$0: another run uses $root" >&2
  exit 1
fi

# ---------------------------------------------------------------------------------------
# Removing the root: only ours, and never across a mount.

# mount_under PATH: succeeds if a mount point of this mount namespace lies at or under
# PATH (mountinfo escapes blanks, tabs, newlines and backslashes in octal).
mount_under() {
  local escaped=${1//\\/\\134} point
  escaped=${escaped// /\\040}
  escaped=${escaped//$'\t'/\\011}
  escaped=${escaped//$'\n'/\\012}
  while read -r _ _ _ _ point _; do
    [[ "$point" == "$escaped" || "$point" == "$escaped"/* ]] && return 0
  done </proc/self/mountinfo
  return 1
}

# remove_root: removes the root if this script made it; says why when it does not.
remove_root() {
  [ -e "$root" ] || [ -L "$root" ] || return 0
  local refused=""
  if [ -L "$root" ] || [ ! -d "$root" ]; then
    refused="it is not a folder"
  elif [ -L "$root/$marker" ] || [ ! -f "$root/$marker" ] ||
    [ "$(cat "$root/$marker")" != "$marker_text" ]; then
    refused="it lacks the marker $marker naming its path, which this script writes"
    refused+=" into each root it makes"
  elif mount_under "$root"; then
    refused="something is mounted at or under it"
  fi
  if [ -n "$refused" ]; then
    echo "$0: left $root in place: $refused" >&2
    return 1
  fi
  rm -rf --one-file-system -- "$root"
  if [ -e "$root" ]; then
    echo "$0: could not remove all of $root" >&2
    return 1
  fi
  echo "removed $root"
  return 0
}

# ---------------------------------------------------------------------------------------
# Running a step's commands, stopped with the script.

# The step's process (run_contained's), stopped by cleanup.
job=""

# run_contained COMMAND...: runs COMMAND, which dies when this script dies, whatever
# signal; returns its status. The script's signal handlers stop it.
run_contained() {
  (
    trap - INT TERM HUP QUIT PIPE
    exec 9>&- setpriv --pdeathsig KILL -- "$@"
  ) &
  job=$!
  wait "$job"
  local status=$?
  job=""
  return "$status"
}

# stop_job: kills the running step and waits until it is gone. Its namespaces' first
# process goes first: the kernel then ends every other process in them before it reaps
# that one, and so before the step's unshare ends.
stop_job() {
  [ -n "$job" ] || return 0
  local first
  for first in $(pgrep -P "$job"); do
    kill -KILL "$first"
  done 2>/dev/null
  kill -KILL "$job" 2>/dev/null
  wait "$job" 2>/dev/null
  job=""
}

# map_ids PID: maps uids and gids 0-65535 one to one in PID's new user namespace, once it
# has one. Written from here, as the host's root may map any range (no newuidmap needed).
map_ids() {
  local pid=$1 tries=0 ours
  ours=$(readlink /proc/self/ns/user)
  while [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" = "$ours" ]; do
    ((++tries < 400)) || return 1
    sleep 0.05
  done
  echo '0 0 65536' >"/proc/$pid/gid_map" && echo '0 0 65536' >"/proc/$pid/uid_map"
}

# The first process of a step's namespaces waits for its ids to be mapped, then starts
# again: the powers of root in the user namespace come with an exec after the mapping.
# Gaining them clears the signal unshare --kill-child asked for on its end: asked again.
# shellcheck disable=SC2016 # expanded by that bash
await_ids='tries=0
until grep -q . /proc/self/uid_map; do
  [ $((tries += 1)) -lt 400 ] || { echo "no uid mapping came" >&2; exit 1; }
  sleep 0.05
done
exec setpriv --pdeathsig KILL -- bash -c "$1" enter_root "$2" "$3"'

# Mounts what the root needs in the namespace's own mounts, makes the root the namespace's
# root (pivot_root, then the host's tree is detached) and runs the command there.
# shellcheck disable=SC2016 # expanded by that bash
enter_root='set -e
root=$1
mount --rbind -- "$root" "$root"
mount -t proc proc "$root/proc"
mount -t binfmt_misc binfmt_misc "$root/proc/sys/fs/binfmt_misc" ||
  echo "no binfmt_misc instance for the root (Linux 6.7 or later makes one)"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
for node in null zero full random urandom tty; do
  : >"$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
cd "$root"
pivot_root . .
umount -l .
cd /
while read -r _ _ _ _ point _; do
  case $point in /sys | /sys/*) mount -o remount,bind,ro "$point" ;; esac
done </proc/self/mountinfo
# This bash stays the first process, the one whose end ends all others; the command runs
# as an ordinary process under it.
set +e
env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  bash -o pipefail -c "$2"
exit $?'

# in_root COMMAND [LINES]: runs COMMAND in the root as a fresh login would, its output in
# the log, then prints the log's last LINES lines (5).
in_root() {
  (
    trap - INT TERM HUP QUIT PIPE
    exec 9>&- setpriv --pdeathsig KILL -- unshare --user --mount --pid --uts --ipc --fork \
      --kill-child --propagation private -- \
      bash -c "$await_ids" await_ids "$enter_root" "$root" "$1"
  ) >>"$log" 2>&1 &
  job=$!
  local status
  if map_ids "$job"; then
    wait "$job"
    status=$?
  else
    echo "could not map the ids of the root's user namespace" >>"$log"
    stop_job
    status=1
  fi
  job=""
  tail -n "${2:-5}" "$log"
  return "$status"
}

# ---------------------------------------------------------------------------------------

if [ -n "$clean" ]; then
  remove_root
  exit
fi

# step NAME COMMAND...: runs one step, printing its result and time.
results=()
step() {
  local name=$1 started status
  shift
  echo "== $name"
  started=$(date +%s)
  "$@"
  status=$?
  local line result=ok
  [ $status -eq 0 ] || result="FAILED ($status)"
  line=$(printf '%-46s %s in %d s' "$name" "$result" $(($(date +%s) - started)))
  results+=("$line")
  echo "== $line"
  return "$status"
}

make_root() {
  remove_root || return 1
  mkdir -- "$root" && printf '%s\n' "$marker_text" >"$root/$marker" || return 1
  : >"$log"
  if [ -n "$prepared" ]; then
    cp -a -- "$prepared/." "$root/" || return 1
  else
    run_contained unshare --mount --propagation private --pid --fork --kill-child -- \
      debootstrap --variant=minbase --include=git,ca-certificates "$release" "$root" \
      "$mirror" >"$root.debootstrap.log" 2>&1 || {
      tail -n 20 "$root.debootstrap.log"
      return 1
    }
    rm -f -- "$root.debootstrap.log"
  fi
  cp --remove-destination /etc/resolv.conf "$root/etc/resolv.conf"
}

commit=$(git rev-parse HEAD)
clone() {
  run_contained git clone -q "$PWD" "$root/root/launchers" &&
    git -C "$root/root/launchers" checkout -q "$commit"
}

# On any end: the running step stopped, then the root removed (unless --keep). A signal
# ends the script through its exit; signals that come during the cleanup are ignored.
finish() {
  local code=$?
  trap '' INT TERM HUP QUIT
  stop_job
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

untried=$(git diff --quiet HEAD || echo ' (uncommitted changes are not tried)')
echo "Debian $release, commit ${commit:0:7}$untried"
step "debootstrap $release (minbase, git)" make_root &&
  step "git clone" clone &&
  step "./scripts/test.sh" in_root 'cd /root/launchers && ./scripts/test.sh' &&
  step "du -sh build (after test.sh)" in_root 'du -sh /root/launchers/build' 1 &&
  step "./scripts/demo.sh" in_root 'cd /root/launchers && ./scripts/demo.sh' 30 &&
  step "du -sh build (after demo.sh too)" in_root 'du -sh /root/launchers/build' 1
status=$?

echo
echo "Summary, Debian $release (the whole output: $log):"
printf '  %s\n' "${results[@]}"
exit $status
