#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need and this machine lacks:
# the only change it makes to the machine, each said before it is made.
# - apt says its plan in full before it changes anything: the new packages, and every
#   installed one it upgrades (wine32:i386 above all brings Multi-Arch libraries such as
#   libc6 to the archive's current version: one version for both architectures). It never
#   removes a package here (--no-remove: where it would have to, it installs nothing).
#   Undo: apt-get remove PACKAGE..., then apt-get autoremove; an upgrade has no undo.
# - qemu-user without its recommends: qemu-user-binfmt (which qemu-user-static pulls in on
#   Debian 13) would register QEMU's handlers for the whole machine, at every boot.
# - The i386 architecture, for wine32:i386, taken away again when that install fails.
#   Undo: dpkg --remove-architecture i386, once no i386 package is left.
# How 32-bit programs run is settled per run, inside the sandbox of tests/wine/wine.py. A
# run that finds everything in place changes nothing and needs no root.
# Exit status: 0 all in place; 1 the packages could not be installed; 2 wrong use.
set -euo pipefail
[ $# -eq 0 ] || {
  echo "usage: $0 (no arguments)" >&2
  exit 2
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

packages=(
  cmake ninja-build python3 locales git   # build, test drivers, the cp932 locale
  strip-nondeterminism                    # release ZIPs that come out the same every time
  python3-capstone                        # the release checks' disassembler
  clang libclang-rt-dev libgtest-dev      # native unit tests, sanitizers, libFuzzer
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 # the Windows programs
  wine wine64 wine32:i386                 # running them
  qemu-user                               # 32-bit Wine where the kernel cannot run it
  util-linux bubblewrap                   # the Wine runs' namespaces and sandbox
)
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

echo "Debian packages missing here: ${missing[*]}"
added=""
if [[ " ${missing[*]} " == *:i386\ * ]] &&
  ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture to dpkg, for 32-bit Wine" \
    "(undo: dpkg --remove-architecture i386)"
  $sudo dpkg --add-architecture i386
  added=1
fi
if [[ " ${missing[*]} " == *" wine32:i386 "* ]]; then
  echo "32-bit Wine may upgrade installed packages to the archive's current versions: a"
  echo "Multi-Arch library such as libc6 must have one version for both architectures."
fi
echo "Undo: apt-get remove ${missing[*]}, then apt-get autoremove; an upgrade has no undo."
# Another apt that holds the lock (an unattended upgrade after boot, say) is waited for up
# to ten minutes: longer than such a run takes, yet not for ever on a stuck one.
if $sudo apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    --no-remove -o DPkg::Lock::Timeout=600 "${missing[@]}"; then
  exit 0
fi
if [ -n "$added" ] && [ -z "$(dpkg-query -W -f='${Package}:${Architecture}\n' 2>/dev/null |
  grep ':i386$')" ]; then
  echo "Taking the i386 architecture away again, as no i386 package was installed"
  $sudo dpkg --remove-architecture i386
  $sudo apt-get update -qq || true
fi
exit 1
