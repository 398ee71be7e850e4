#!/usr/bin/env bash
# Tries the README's two commands as a new user would: in a fresh minimal Debian root made
# with mmdebstrap, with nothing installed but git, on a clone of this checkout's current
# commit. Prints each step's result and time, then removes the root.
#
#   scripts/try-fresh-debian.sh [--keep | --clean] [--container] RELEASE
#                                                      RELEASE: 12, 13, bookworm or trixie
#
# Needs root, mmdebstrap, Debian's mirror and Linux 6.7 or later. What it changes, how the
# root is shut in (uids of its own, nobody on the host) and what --container does:
# docs/fresh-root.md.
#
# For the script's own test: LAUNCHERS_TRY_ROOT_FROM=DIR copies the prepared root DIR in
# place of running mmdebstrap.
# shellcheck disable=SC2317 # the steps' functions run through step and the traps
set -uo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$self")/.." || exit 1

usage() {
  echo "usage: $0 [--keep | --clean] [--container] 12|13" >&2
  exit 2
}
keep=""
clean=""
container=""
release=""
for argument in "$@"; do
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
[ -n "$clean" ] || [ -n "$prepared" ] || command -v mmdebstrap >/dev/null || {
  echo "$0: needs mmdebstrap (apt-get install mmdebstrap)" >&2
  exit 2
}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

# The root's uids and gids 0-65535 are the host's 1879048192 (0x70000000) on: above the
# ranges that systemd-nspawn hands out, and checked to be no user's, group's or subordinate
# range's here. Root writes such a map itself: no /etc/subuid entry is needed.
base=1879048192
for table in /etc/passwd /etc/group /etc/subuid /etc/subgid; do
  [ -r "$table" ] || continue
  awk -F: -v table="$table" -v low=$base -v high=$((base + 65536)) '
    NF >= 3 && (table ~ /sub/ ? ($2 < high && $2 + $3 > low) : ($3 >= low && $3 < high)) {
      print FILENAME ": " $1 " takes ids the root would use (" low "-" high - 1 ")"; bad = 1
    }
    END { exit bad }' "$table" >&2 || exit 1
done

# The root is the root of namespaces of its own, with a /proc of its own: where this /proc
# is masked, as containers mask it, the kernel refuses a new one to a user namespace.
if [ -z "$clean$container" ] &&
  ! unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null; then
  echo "$0: the root needs a /proc of its own in namespaces of its own, and the kernel" \
    "refuses that here (a container's masked /proc, or no user namespaces): run the" \
    "script on the host itself" >&2
  exit 1
fi

# git reads the checkout first, before any minute is spent: run by root in a checkout of
# another user, git refuses it ("dubious ownership"), unless started through sudo.
if [ -z "$clean" ] && ! commit=$(git rev-parse HEAD 2>/dev/null); then
  if [[ "$(git rev-parse HEAD 2>&1)" == *"dubious ownership"* ]]; then
    echo "$0: git will not read this checkout for root, as it belongs to" \
      "$(stat -c %U .). Run the script with sudo as that user, or mark the checkout" \
      "safe for root first: git config --global --add safe.directory $PWD" >&2
  else
    echo "$0: $PWD is not a git checkout with a commit" >&2
  fi
  exit 2
fi

# What the script makes in the checkout belongs to the checkout's owner, also run with
# sudo: build/ and build/fresh-debian if it makes them, the log and the lock.
owner=$(stat -c %u:%g .)
give_to_owner() {
  chown -h -- "$owner" "$@"
}

# A closed output (| tee whose tee died, a dropped ssh session) must not end the script
# before it has cleaned up: writes then merely fail.
trap '' PIPE

# The physical path of build/fresh-debian, resolved once: everything below uses it.
if [ -z "$clean" ]; then
  for folder in build build/fresh-debian; do
    [ -e "$folder" ] || [ -L "$folder" ] || { mkdir "$folder" && give_to_owner "$folder"; } ||
      exit 1
  done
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
[ -e "$root.lock" ] || { : >>"$root.lock" && give_to_owner "$root.lock"; }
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

# stop_job: kills the running step and waits until it is gone. The first process of its
# PID namespace goes first: the kernel then ends every other process in it before that one
# is reaped, and so before the step's bwrap ends.
stop_job() {
  [ -n "$job" ] || return 0
  local process=$job
  until [[ "$(grep NSpid "/proc/$process/status" 2>/dev/null)" =~ [[:space:]]1$ ]]; do
    process=$(pgrep -P "$process" | head -n 1) || break
  done
  kill -KILL "$process" "$job" 2>/dev/null
  wait "$job" 2>/dev/null
  job=""
}

# The root's uids and gids 0-65535 are the host's base on: a user namespace of that map,
# held open as descriptor 8. unshare makes it and root writes the map (unshare --map-users
# would run newuidmap, which wants /etc/subuid entries, even from root). Those ids must
# exist here: not so inside a user namespace that maps fewer (another such root, say).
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
  run_contained bwrap --die-with-parent --bind / / --dev-bind /dev /dev \
    --perms 1777 --tmpfs /tmp --bind "$root" /mnt -- \
    nsenter --user=/proc/self/fd/8 --setuid 0 --setgid 0 -- "$@"
}

# The root's commands as a fresh login's, with a shell that ends with them.
login=(env -i HOME=/root TERM=dumb LANG=C.UTF-8
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -o pipefail -c)

# in_root COMMAND [LINES]: runs COMMAND in the root as a fresh login would, its output in
# the log, then prints the log's last LINES lines (5). bubblewrap makes the root the root of
# namespaces of its own (mount, PID, UTS, IPC) with a /dev and /proc of its own, /proc/sys
# and /sys read-only, and a binfmt_misc of its own (Linux 6.7 on), so that the host's
# handlers are neither touched nor used. --container: as a container would run it, the
# host's root with the host's /dev and /sys and no user namespace, but a PID namespace and
# /proc/sys read-only, as container engines make it.
in_root() {
  local status
  if [ -n "$container" ]; then
    run_contained bwrap --bind "$root" / --dev-bind /dev /dev --proc /proc --bind /sys /sys \
      --ro-bind /proc/sys /proc/sys --unshare-pid --die-with-parent -- "${login[@]}" "$1"
  else
    as_root_ids bwrap --bind /mnt / --dev /dev --proc /proc --ro-bind /proc/sys /proc/sys \
      --ro-bind /sys /sys --perms 1777 --tmpfs /tmp --unshare-pid --unshare-uts --unshare-ipc \
      --die-with-parent -- bash -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
        echo "no binfmt_misc instance for the root (Linux 6.7 or later makes one)"
        exec "$@"' bash "${login[@]}" "$1"
  fi >>"$log" 2>&1
  status=$?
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

# make_root: a fresh root with git. Its files are owned by the root's own ids (the host's
# base on), as mmdebstrap writes them from inside the namespaces; for --container, by the
# host's root.
make_root() {
  remove_root || return 1
  mkdir -- "$root" && printf '%s\n' "$marker_text" >"$root/$marker" || return 1
  : >"$log" && give_to_owner "$log" || return 1
  local made="$root.mmdebstrap.log"
  if [ -n "$prepared" ]; then
    cp -a -- "$prepared/." "$root/" || return 1
    [ -n "$container" ] || chown -R "$base:$base" -- "$root" || return 1
  elif [ -n "$container" ]; then
    run_contained unshare --mount --propagation private --pid --fork --kill-child -- \
      mmdebstrap --mode=root --skip=check/empty --variant=minbase \
      --include=git,ca-certificates "$release" "$root" "$mirror" >"$made" 2>&1
  else
    chown -R "$base:$base" -- "$root" &&
      as_root_ids unshare --mount --pid --uts --ipc --fork --kill-child --propagation private \
        -- env -i PATH="$PATH" HOME=/ sh -c 'cd / && exec "$@"' sh mmdebstrap --mode=unshare \
        --skip=check/empty --variant=minbase --include=git,ca-certificates "$release" /mnt \
        "$mirror" >"$made" 2>&1
  fi || {
    tail -n 20 "$made"
    rm -f -- "$made"
    return 1
  }
  rm -f -- "$made"
  cp --remove-destination /etc/resolv.conf "$root/etc/resolv.conf"
}

# clone: this checkout's commit in the root's /root/launchers, owned by the root's uid 0.
# Copied, never hard-linked: the chown must not reach this checkout's own files.
clone() {
  run_contained git clone -q --no-hardlinks "$PWD" "$root/root/launchers" &&
    git -C "$root/root/launchers" checkout -q "$commit" &&
    { [ -n "$container" ] || chown -R "$base:$base" -- "$root/root/launchers"; }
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
echo "Debian $release${container:+ (as a container would run it)}, commit ${commit:0:7}$untried"
step "mmdebstrap $release (minbase, git)" make_root &&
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
