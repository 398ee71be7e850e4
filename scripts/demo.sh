#!/usr/bin/env bash
# Shows the launchers at work under Wine, in a prefix where Wine's cmd.exe serves as
# C:\COMMAND.COM (runvia) and as command.com on PATH (runsys):
#   scripts/demo.sh                  banner, a real command and its exit status, per launcher
#   scripts/demo.sh COMMAND ARGS...  runs "runvia COMMAND ARGS..." (and runsys) instead
#   scripts/demo.sh --64 [...]       the 64-bit build in place of the 32-bit one, the release
# 32-bit programs start slowly where the kernel cannot run them and QEMU's emulator does.
# Exit statuses seen from Linux are 8 bits wide; the end-to-end tests check all 32. Wine runs
# in the sandbox of tests/wine/wine.py, which writes only build/PRESET/wine/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPYCACHEPREFIX=$PWD/build/pycache # Python's byte code not among the sources
preset=win32 i386=(--i386 "$PWD/build/win32/tests/wine/i386/run-i386")
if [ "${1:-}" = --64 ]; then
  preset=win64 i386=()
  shift
fi
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" >/dev/null

# In the sandbox, with the build's folder as $1 and the command, if any, after it.
read -r -d '' in_wine <<'EOF' || true
build=$1
shift
drive_c=$WINEPREFIX/drive_c
cp "$drive_c/windows/system32/cmd.exe" "$drive_c/COMMAND.COM"
# runsys: COMSPEC stays the prefix's cmd.exe; the command.com it starts is found on PATH.
cp "$drive_c/windows/system32/cmd.exe" "$drive_c/windows/command.com"
run() { # shows and runs one command, then its exit status
  printf '\n$ %s\n' "$*"
  "$WINE" "$@"
  printf '[exit status %d]\n' $?
}
for name in runvia runsys; do
  if [ $# -gt 0 ]; then
    run "$build/$name/$name.exe" "$@"
    continue
  fi
  printf '\n== %s: no arguments, the banner on standard error (Shift-JIS bytes)\n' "$name"
  "$WINE" "$build/$name/$name.exe" </dev/null 2>&1 | iconv -f CP932 -t UTF-8
  printf '[exit status %d]\n' "${PIPESTATUS[0]}"
  run "$build/$name/$name.exe" echo hello from "$name"
  run "$build/$name/$name.exe" dir /w 'C:\'
  run "$build/$name/$name.exe" exit 7
done
EOF
status=0
python3 tests/wine/wine.py "${i386[@]}" "build/$preset/wine/demo" -- \
  bash -c "$in_wine" demo "build/$preset" "$@" || status=$?
[ "$status" -ne 3 ] || echo "(scripts/demo.sh --64 shows the 64-bit build instead)" >&2
exit "$status"
