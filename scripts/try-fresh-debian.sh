#!/usr/bin/env bash
# Tries the README's two commands as a new user would: in a fresh minimal Debian root made
# with debootstrap, with nothing installed but git, on a clone of this checkout's current
# commit. Prints each step's result and time, then cleans up: mounts, the processes that
# ran inside the root, the root itself, and the kernel's binfmt_misc handler for 32-bit
# programs as it was before (a handler registered inside the root is machine-wide).
#
#   scripts/try-fresh-debian.sh [--keep] RELEASE     RELEASE: 12, 13, bookworm or trixie
#
# Needs root, debootstrap and Debian's mirror. --keep leaves the root in
# build/fresh-debian/RELEASE for a look around (remove it with --clean RELEASE). A tool for
# maintainers, not part of the tests: it takes about 10 minutes and a few GB of disk.
set -uo pipefail
cd "$(dirname "$0")/.."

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

root=$PWD/build/fresh-debian/$release
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/launchers-i386
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

# Processes whose root is ours were started by this script (test runs, Wine's servers).
stop_processes() {
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null
  done
  return 0
}

unmount_all() {
  local target
  for target in $(findmnt -rn -o TARGET | grep -E "^$root(/|$)" | sort -r); do
    umount -l "$target"
  done
}

# The host's handler line before the run, to put back afterwards: its interpreter is the
# host's, while one registered inside the root points at the root's files.
saved_entry=""
if [ -e "$entry" ]; then
  saved_entry=$(awk '/^interpreter/ {i=$2} /^flags:/ {f=$2} /^magic/ {m=$2} /^mask/ {k=$2}
    END {print i " " f " " m " " k}' "$entry")
fi
restore_binfmt() {
  [ -e "$binfmt/register" ] || return 0
  [ -e "$entry" ] && echo -1 >"$entry"
  [ -n "$saved_entry" ] || return 0
  local interpreter flags magic mask
  read -r interpreter flags magic mask <<<"$saved_entry"
  # The kernel shows magic and mask as plain hex; registration wants \x escapes.
  magic=$(sed 's/../\\x&/g' <<<"$magic")
  mask=$(sed 's/../\\x&/g' <<<"$mask")
  echo ":launchers-i386:M::$magic:$mask:$interpreter:$flags" >"$binfmt/register"
}

cleanup() {
  stop_processes
  unmount_all
  restore_binfmt
  if [ -z "$keep" ] && [ -d "$root" ]; then
    rm -rf --one-file-system "$root"
    echo "removed $root"
  fi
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
  rm -rf --one-file-system "$root"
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
trap 'exit 130' INT TERM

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
