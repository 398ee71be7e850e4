#!/usr/bin/env bash
# Installs what the build and the tests need and this machine lacks (Debian packages), and
# makes 32-bit programs runnable: the release build is 32-bit, and so is the Wine that runs
# it. A kernel that runs i386 Linux programs itself (most amd64 kernels) needs nothing more.
# Where the kernel cannot, they run under QEMU's user-mode emulator, started by the kernel's
# binfmt_misc: a machine-wide change, made only there, said when made, and undone by
#
#   scripts/install-deps.sh --remove-emulator
#
# Quiet when all is in place. Exit status: 0 all in place; 1 the packages could not be
# installed; 3 everything but the 32-bit runs is in place (the message says what is missing).
set -euo pipefail
cd "$(dirname "$0")"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

helper_dir=/usr/local/lib/launchers-i386
binfmt=/proc/sys/fs/binfmt_misc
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

if [ "${1:-}" = --remove-emulator ]; then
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

# Does the kernel run i386 programs itself? Asked of a tiny static one (i386/probe.c) with
# our handler switched off for the moment, since it would hand the probe to the emulator.
mkdir -p ../build && probe=$(mktemp -p ../build i386-probe.XXXXXX)
trap 'rm -f "$probe"' EXIT
clang --target=i386-linux-gnu -static -nostdlib -O2 -ffreestanding -fno-stack-protector \
  -Wall -Wextra -Werror -o "$probe" i386/probe.c || cannot "the i386 probe did not build"
kernel_runs_i386() {
  local enabled="" status=0
  if [ -e "$entry" ] && grep -qx enabled "$entry"; then
    enabled=1
    echo 0 | $sudo tee "$entry" >/dev/null || cannot "could not switch $entry off (root needed)"
  fi
  "$probe" 2>/dev/null || status=$?
  [ -z "$enabled" ] || echo 1 | $sudo tee "$entry" >/dev/null
  return $status
}

if kernel_runs_i386; then
  # Nothing to register; a handler of ours from an earlier run would only slow things down.
  if [ -e "$entry" ] || [ -d "$helper_dir" ]; then
    remove_emulator || cannot "could not remove the emulator's handler (root needed)"
  fi
  /usr/lib/wine/wine --version >/dev/null 2>&1 || cannot "/usr/lib/wine/wine (i386) does not start"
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
  built=$(mktemp)
  clang --target=i386-linux-gnu -shared -nostdlib -O2 -fPIC -Wall -Wextra -Werror \
    -o "$built" i386/noreplace.c || cannot "the emulator's preload library did not build"
  $sudo mkdir -p "$helper_dir" || cannot "no permission to write $helper_dir"
  $sudo install -m 0755 "$built" "$library"
  rm -f "$built"
  echo "$wrapper_text" | $sudo tee "$wrapper" >/dev/null
  $sudo chmod 0755 "$wrapper"
  echo "$stamp" | $sudo tee "$helper_dir/source.sha256" >/dev/null
fi

if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    cannot "binfmt_misc is not mounted at $binfmt and mounting it failed (root needed)"
fi

# i386 ELF executables: the emulator's usual magic and mask. P passes the program's argv[0]
# on to the wrapper; F opens the wrapper now, so that it works inside other mount spaces.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# Another enabled handler for the same programs (a package's qemu-i386, say) would take
# them without the library; the newest registration wins, so ours is made anew then.
others=$(grep -lx 'enabled' "$binfmt"/* 2>/dev/null | grep -v "^$entry\$" |
  xargs -r grep -l '^magic 7f454c4601010100000000000000000002000300$' 2>/dev/null || true)
if [ -e "$entry" ] && { [ -n "$others" ] || ! grep -qx "interpreter $wrapper" "$entry" ||
  ! grep -qx enabled "$entry"; }; then
  echo -1 | $sudo tee "$entry" >/dev/null || cannot "could not remove the old $entry"
fi
if [ ! -e "$entry" ]; then
  echo ":launchers-i386:M::$magic:$mask:$wrapper:PF" | $sudo tee "$binfmt/register" \
    >/dev/null 2>&1 || cannot "registering $wrapper with binfmt_misc failed (root needed)"
  cat <<EOF
This kernel cannot run 32-bit (i386) Linux programs, and 32-bit Wine is one. So from now
until the next reboot, every i386 program on this machine runs under QEMU's user-mode
emulator: the binfmt_misc handler launchers-i386 sends it there, with the files in
$helper_dir. scripts/install-deps.sh --remove-emulator undoes this now.
EOF
fi

# The proof: the 32-bit Wine loader starts, answers, and has the library in it.
loaded=$(LD_DEBUG=files /usr/lib/wine/wine --version 2>&1) ||
  cannot "/usr/lib/wine/wine (i386) does not start under the emulator"
grep -q "calling init: $library" <<<"$loaded" ||
  cannot "32-bit programs start without $library (another handler for i386 programs?)"
