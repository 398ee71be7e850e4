#!/usr/bin/env bash
# Installs what the build and the tests need and this machine lacks (Debian packages), and
# makes 32-bit programs runnable: the release build is 32-bit, and so is the Wine that runs
# it. A kernel that runs i386 Linux programs itself (most amd64 kernels) needs nothing more.
#
#   scripts/install-deps.sh                     installs what is missing; quiet when all is there
#   scripts/install-deps.sh --remove-emulator   undoes the emulator's registration (below)
#
# What it may change on this machine, each said when done:
# - Debian packages: installs the missing ones with apt-get, adding the i386 architecture
#   for wine32:i386. Undo with apt-get remove and dpkg --remove-architecture i386.
# - Only where the kernel cannot run i386 programs: mounts binfmt_misc where it is not
#   mounted, registers the handler launchers-i386 (from then until the next reboot every
#   i386 program on the machine starts under QEMU's user-mode emulator) and puts the
#   handler's files in /usr/local/lib/launchers-i386. --remove-emulator removes both and
#   nothing else. It never switches off or removes a handler it did not make.
# A run that finds everything in place changes nothing and needs no root. What it builds
# on the way goes to a temporary folder (TMPDIR), never into the checkout.
#
# Exit status: 0 all in place; 1 the packages could not be installed; 2 wrong use; 3
# everything but the 32-bit runs is in place (the message says what is missing).
#
# For the tests of this script only, LAUNCHERS_BINFMT_DIR, LAUNCHERS_HELPER_DIR and
# LAUNCHERS_WINE32 stand in for /proc/sys/fs/binfmt_misc, /usr/local/lib/launchers-i386
# and /usr/lib/wine/wine.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  echo "usage: $0 [--remove-emulator]" >&2
  exit 2
}
remove=""
case $# in
0) ;;
1) [ "$1" = --remove-emulator ] && remove=1 || usage ;;
*) usage ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

helper_dir=${LAUNCHERS_HELPER_DIR:-/usr/local/lib/launchers-i386}
binfmt=${LAUNCHERS_BINFMT_DIR:-/proc/sys/fs/binfmt_misc}
wine32=${LAUNCHERS_WINE32:-/usr/lib/wine/wine}
entry=$binfmt/launchers-i386

remove_emulator() {
  if [ -e "$entry" ]; then
    echo -1 | $sudo tee "$entry" >/dev/null || return 1
    echo "removed the binfmt_misc handler launchers-i386: i386 programs run as before"
  fi
  if [ -d "$helper_dir" ]; then
    $sudo rm -rf "$helper_dir" || return 1
    echo "removed $helper_dir"
  fi
}

if [ -n "$remove" ]; then
  remove_emulator
  exit
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

install_packages() {
  echo "installing: $*"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" \
    >/dev/null
}

packages=(
  cmake ninja-build python3 locales git   # build, test drivers, the cp932 locale
  strip-nondeterminism                    # release ZIPs that come out the same every time
  python3-capstone                        # the release checks' disassembler
  clang libclang-rt-dev libgtest-dev      # native unit tests, sanitizers, libFuzzer
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 # the Windows programs
  wine wine64                             # running them
  qemu-user-static                        # running 32-bit Wine
)
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] || install_packages "${missing[@]}" || exit 1

# ---------------------------------------------------------------------------------------
# 32-bit programs. Everything below is checked on every run: the kernel forgets binfmt_misc
# registrations at each reboot.

cannot() {
  echo "32-bit Windows programs cannot run here: $*" >&2
  echo "(set LAUNCHERS_SKIP_32BIT_RUNS=1 to build and test without running them)" >&2
  exit 3
}

if ! installed wine32:i386; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386 || cannot "dpkg --add-architecture i386 failed"
  fi
  install_packages wine32:i386 || cannot "the package wine32:i386 could not be installed"
fi

# Does the kernel run i386 programs itself? Asked of a tiny static one (i386/probe.c),
# started so that no binfmt_misc handler takes it (i386/ask_kernel.py): none is switched off.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/launchers-i386-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
clang --target=i386-linux-gnu -static -nostdlib -O2 -ffreestanding -fno-stack-protector \
  -Wall -Wextra -Werror -o "$scratch/probe" i386/probe.c || cannot "the i386 probe did not build"
answer=$(python3 i386/ask_kernel.py "$scratch/probe" "$binfmt") || cannot "the i386 probe failed"
case $answer in
native | cannot-run) ;;
*) cannot "could not tell whether the kernel runs i386 programs: the probe $answer" ;;
esac

if [ "$answer" = native ]; then
  # Nothing to register; a handler of ours from an earlier run would only slow things down.
  if [ -e "$entry" ] || [ -d "$helper_dir" ]; then
    remove_emulator || cannot "could not remove the emulator's handler (root needed)"
  fi
  "$wine32" --version >/dev/null 2>&1 || cannot "$wine32 (i386) does not start"
  exit 0
fi

# The emulator's wrapper and the library it preloads (see i386/noreplace.c), in a place of
# their own that outlives the checkout, since the kernel's handler points at it.
library=$helper_dir/libnoreplace.so
wrapper=$helper_dir/run-i386
wrapper_text=$(sed "s|@LIBRARY@|$library|" i386/run-i386)
stamp=$(sha256sum i386/noreplace.c | cut -d' ' -f1)
if [ "$(cat "$helper_dir/source.sha256" 2>/dev/null)" != "$stamp" ] ||
  [ "$(cat "$wrapper" 2>/dev/null)" != "$wrapper_text" ]; then
  clang --target=i386-linux-gnu -shared -nostdlib -O2 -fPIC -Wall -Wextra -Werror \
    -o "$scratch/libnoreplace.so" i386/noreplace.c ||
    cannot "the emulator's preload library did not build"
  echo "$wrapper_text" >"$scratch/run-i386"
  echo "$stamp" >"$scratch/source.sha256"
  $sudo mkdir -p "$helper_dir" || cannot "no permission to write $helper_dir"
  $sudo install -m 0755 "$scratch/libnoreplace.so" "$scratch/run-i386" "$helper_dir/"
  $sudo install -m 0644 "$scratch/source.sha256" "$helper_dir/"
  echo "installed the emulator's wrapper and preload library in $helper_dir"
fi

# The proof: the 32-bit Wine loader starts, under the emulator, with the library in it.
wine_has_library() {
  local loaded
  loaded=$(LD_DEBUG=files "$wine32" --version 2>&1) && grep -q "calling init: $library" <<<"$loaded"
}

# Our handler enabled, with no other handler for i386 programs ahead of it: all in place.
in_place() {
  grep -qx enabled "$entry" 2>/dev/null && grep -qx "interpreter $wrapper" "$entry" &&
    wine_has_library
}
in_place && exit 0

# binfmt_misc may be registered but not mounted here (in a chroot, say): mounted, it may
# show our handler in place after all.
if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    cannot "binfmt_misc is not mounted at $binfmt and mounting it failed (root needed)"
  echo "mounted binfmt_misc at $binfmt"
  in_place && exit 0
fi

# i386 ELF executables: the emulator's usual magic and mask. P passes the program's argv[0]
# on to the wrapper; F opens the wrapper now, so that it works inside other mount spaces.
# Another enabled handler for the same programs (a package's qemu-i386, say) takes them
# without the library; the newest registration comes first, so ours is made anew.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
if [ -e "$entry" ]; then
  echo -1 | $sudo tee "$entry" >/dev/null || cannot "could not remove the old $entry"
fi
echo ":launchers-i386:M::$magic:$mask:$wrapper:PF" | $sudo tee "$binfmt/register" \
  >/dev/null 2>&1 || cannot "registering $wrapper with binfmt_misc failed (root needed)"
cat <<EOF
This kernel cannot run 32-bit (i386) Linux programs, and 32-bit Wine is one. So from now
until the next reboot, every i386 program on this machine runs under QEMU's user-mode
emulator: the binfmt_misc handler launchers-i386 sends it there, with the files in
$helper_dir. scripts/install-deps.sh --remove-emulator undoes this now.
EOF

"$wine32" --version >/dev/null 2>&1 || cannot "$wine32 (i386) does not start under the emulator"
wine_has_library ||
  cannot "32-bit programs start without $library (another handler for i386 programs?)"
