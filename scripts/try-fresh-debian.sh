#!/usr/bin/env bash
# Tries the README's two commands as a new user would: in a fresh minimal Debian root made
# with debootstrap, with nothing installed but git, on a clone of this checkout's current
# commit. Prints each step's result and time, then cleans up.
#
#   scripts/try-fresh-debian.sh [--keep | --clean] RELEASE    RELEASE: 12, 13, bookworm or trixie
#
# Needs root, debootstrap and Debian's mirror. A tool for maintainers, not part of the
# tests: it takes about 10 minutes and a few GB of disk.
#
# What it changes on this machine, and how each is put back:
# - build/fresh-debian/RELEASE (the root) and RELEASE.log: the root is removed at the end;
#   --keep leaves it for a look around, --clean RELEASE removes it later.
# - Mounts (proc, sys and /dev inside the root): all made in a private mount namespace of
#   the script's own, so that none of them, nor their unmounting, reaches the host's mounts
#   (on systemd hosts / is a shared mount, and an unmount under a bound /dev would unmount
#   the host's /dev/pts too). They end with the namespace at the latest.
# - binfmt_misc handlers, which are machine-wide even from inside the root (its test.sh may
#   register one): every entry is saved before the run and afterwards exactly that set is
#   put back, each enabled or disabled as it was, before anything is unmounted.
# - Processes started inside the root are stopped at the end.
# Cleanup cannot be interrupted half-way: signals are ignored while it runs.
set -uo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."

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
  echo "$0: needs root (debootstrap, chroot, mounts)" >&2
  exit 2
}
command -v debootstrap >/dev/null || {
  echo "$0: needs debootstrap (apt-get install debootstrap)" >&2
  exit 2
}

# Everything below runs in a mount namespace of its own whose mounts are private: started
# again in one, which knows itself by a namespace other than the one it was started from.
mounts=$(readlink /proc/self/ns/mnt)
if [ "${LAUNCHERS_STARTED_FROM_MOUNTS:-$mounts}" = "$mounts" ]; then
  LAUNCHERS_STARTED_FROM_MOUNTS=$mounts exec unshare --mount --propagation private -- \
    "$self" ${keep:+--keep} ${clean:+--clean} "$release"
fi

# Paths as the kernel reports them (physical), compared literally.
root=$(pwd -P)/build/fresh-debian/$release
binfmt=/proc/sys/fs/binfmt_misc
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

# ---------------------------------------------------------------------------------------
# binfmt_misc: the machine's handlers, saved and put back exactly.

if [ ! -e "$binfmt/status" ]; then
  # Mounted in this namespace only: the host's mounts stay as they are.
  mount -t binfmt_misc binfmt_misc "$binfmt" || {
    echo "$0: cannot mount binfmt_misc to save its handlers" >&2
    exit 1
  }
fi

# handlers: one "NAME<TAB>TEXT" line per handler, its text with \n for line ends.
handlers() {
  local path
  for path in "$binfmt"/*; do
    case ${path##*/} in register | status) continue ;; esac
    [ -f "$path" ] && printf '%s\t%s\n' "${path##*/}" "$(sed -z 's/\n/\\n/g' "$path")"
  done
}
saved_status=$(cat "$binfmt/status")
saved_handlers=$(handlers)

# register NAME TEXT: registers a handler again from what binfmt_misc showed of it.
register() {
  local name=$1 text field value interpreter="" flags="" offset=0 magic="" mask="" extension=""
  text=$(printf '%b' "$2")
  while read -r field value; do
    case $field in
    interpreter) interpreter=$value ;;
    flags:) flags=$value ;;
    offset) offset=$value ;;
    magic) magic=$(sed 's/../\\x&/g' <<<"$value") ;;
    mask) mask=$(sed 's/../\\x&/g' <<<"$value") ;;
    extension) extension=${value#.} ;;
    esac
  done <<<"$text"
  if [ -n "$extension" ]; then
    printf ':%s:E::%s::%s:%s' "$name" "$extension" "$interpreter" "$flags" >"$binfmt/register"
  else
    printf ':%s:M:%s:%s:%s:%s:%s' "$name" "$offset" "$magic" "$mask" "$interpreter" \
      "$flags" >"$binfmt/register"
  fi
}

restore_binfmt() {
  local name text now
  declare -A wanted
  while IFS=$'\t' read -r name text; do
    [ -n "$name" ] && wanted[$name]=$text
  done <<<"$saved_handlers"
  # Gone: every handler that was not there, or is not as it was (the state aside).
  while IFS=$'\t' read -r name now; do
    [ -n "$name" ] || continue
    if [ -z "${wanted[$name]+set}" ] || [ "${now#*\\n}" != "${wanted[$name]#*\\n}" ]; then
      echo -1 >"$binfmt/$name" && echo "binfmt_misc: removed the handler $name of the run"
    fi
  done <<<"$(handlers)"
  for name in "${!wanted[@]}"; do
    text=${wanted[$name]}
    if [ ! -e "$binfmt/$name" ]; then
      register "$name" "$text" && echo "binfmt_misc: registered $name again, as it was"
    fi
    case $text in
    enabled*) echo 1 >"$binfmt/$name" ;;
    disabled*) echo 0 >"$binfmt/$name" ;;
    esac
  done
  case $saved_status in
  enabled) echo 1 >"$binfmt/status" ;;
  disabled) echo 0 >"$binfmt/status" ;;
  esac
  if [ "$(handlers)" != "$saved_handlers" ] || [ "$(cat "$binfmt/status")" != "$saved_status" ]
  then
    echo "binfmt_misc: COULD NOT put every handler back as it was; before the run:" >&2
    printf '%s\n' "$saved_handlers" >&2
    return 1
  fi
}

# ---------------------------------------------------------------------------------------
# Processes and mounts of the root.

# Processes whose root is ours were started by this script (test runs, Wine's servers).
stop_processes() {
  local process
  for process in /proc/[0-9]*; do
    [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ] && kill -9 "${process#/proc/}"
  done 2>/dev/null
  return 0
}

# Mount points at or under the root, deepest first (mountinfo escapes blanks as \040).
mounts_under_root() {
  local point
  while read -r _ _ _ _ point _; do
    point=$(printf '%b' "$point")
    [[ "$point" == "$root" || "$point" == "$root"/* ]] && printf '%s\n' "$point"
  done </proc/self/mountinfo | sort -r
}

unmount_all() {
  local point
  while IFS= read -r point; do
    [ -n "$point" ] && umount -l -- "$point"
  done <<<"$(mounts_under_root)"
}

remove_root() {
  if [ -d "$root" ] && [ -z "$(mounts_under_root)" ]; then
    rm -rf --one-file-system -- "$root"
    echo "removed $root"
  elif [ -d "$root" ]; then
    echo "$root still has mounts: left in place" >&2
  fi
}

cleanup() {
  trap '' INT TERM HUP QUIT
  stop_processes
  sleep 1 && stop_processes # what a dying process started
  restore_binfmt
  unmount_all
  [ -n "$keep" ] || remove_root
}

if [ -n "$clean" ]; then
  cleanup
  exit 0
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
  return $status
}

# in_root COMMAND: runs COMMAND in the root as a fresh login would, its output in the log.
log=$root.log
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -o pipefail -c "$1" >>"$log" 2>&1
  local status=$?
  tail -n "${2:-5}" "$log"
  return $status
}

make_root() {
  stop_processes
  unmount_all
  rm -rf --one-file-system -- "$root"
  mkdir -p "$(dirname "$root")"
  : >"$log"
  debootstrap --variant=minbase --include=git,ca-certificates "$release" "$root" "$mirror" \
    >"$root.debootstrap.log" 2>&1 || {
    tail -n 20 "$root.debootstrap.log"
    return 1
  }
  rm -f "$root.debootstrap.log"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t sysfs sysfs "$root/sys"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

commit=$(git rev-parse HEAD)
clone() {
  git clone -q "$PWD" "$root/root/launchers" &&
    git -C "$root/root/launchers" checkout -q "$commit"
}

trap cleanup EXIT
trap 'exit 130' INT TERM HUP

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
