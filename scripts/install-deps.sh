#!/usr/bin/env bash
# Installs what the build and the tests need and this machine lacks (Debian packages).
set -euo pipefail

packages=(
  cmake ninja-build python3 locales       # build, test drivers, the cp932 locale
  clang libclang-rt-14-dev libgtest-dev   # native unit tests, sanitizers, libFuzzer
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 # the Windows programs
  wine wine64                             # running them
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
