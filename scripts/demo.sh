#!/usr/bin/env bash
# Shows the launchers at work under Wine, in a prefix of their own where Wine's cmd.exe
# serves as C:\COMMAND.COM (runvia) and as command.com on PATH (runsys).
#
#   scripts/demo.sh                  banner, a real command and its exit status, per launcher
#   scripts/demo.sh COMMAND ARGS...  runs "runvia COMMAND ARGS..." (and runsys) instead
#   scripts/demo.sh --64 [...]       the same with the 64-bit build
#
# The 32-bit build, the release, is shown by default; where the kernel cannot run i386
# programs it runs under QEMU's user-mode emulator, where a process start is much slower
# (docs/benchmark.md has the figure). Exit statuses seen from Linux are 8 bits wide; the
# end-to-end tests check all 32.
#
# Wine runs through tests/wine/wine.py, in a sandbox and a prefix of its own, which can
# write only build/win32/wine/demo (or win64's): on the machine the demo changes only build/
# (and what scripts/install-deps.sh says it installs).
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPYCACHEPREFIX=$PWD/build/pycache # Python's byte code not among the sources

if [ "${1:-}" = --in-namespace ]; then
  # Started again by wine.py run, inside the sandbox it made.
  [ "${LAUNCHERS_WINE_NAMESPACE:-}" = "$(readlink /proc/self/ns/user)" ] || {
    echo "$0: --in-namespace is for wine.py run" >&2
    exit 2
  }
  preset=$2
  shift 2
  drive_c=$WINEPREFIX/drive_c
  cmd_exe=$drive_c/windows/system32/cmd.exe
  cp "$cmd_exe" "$drive_c/COMMAND.COM"
  # runsys: COMSPEC stays the prefix's cmd.exe; the command.com it starts is found on PATH.
  cp "$cmd_exe" "$drive_c/windows/command.com"

  # Shows and runs one command, then its exit status.
  run() {
    printf '\n$ %s\n' "$*"
    local status=0
    "$WINE" "$@" || status=$?
    printf '[exit status %d]\n' "$status"
  }

  demo() {
    local exe=$1 name=$2
    shift 2
    if [ $# -gt 0 ]; then
      run "$exe" "$@"
      return
    fi
    printf '\n== %s: no arguments, the banner on standard error (Shift-JIS bytes)\n' "$name"
    local status=0
    "$WINE" "$exe" </dev/null 2>&1 | iconv -f CP932 -t UTF-8 || status=$?
    printf '[exit status %d]\n' "$status"
    run "$exe" echo hello from "$name"
    run "$exe" dir /w 'C:\'
    run "$exe" exit 7
  }

  echo "The $preset build: build/$preset/runvia/runvia.exe and build/$preset/runsys/runsys.exe"
  demo "build/$preset/runvia/runvia.exe" runvia "$@"
  demo "build/$preset/runsys/runsys.exe" runsys "$@"
  exit 0
fi

preset=win32
need_32bit=(--need-32bit)
if [ "${1:-}" = --64 ]; then
  preset=win64
  need_32bit=()
  shift
fi
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" >/dev/null

status=0
python3 tests/wine/wine.py run --state "build/$preset/wine/demo" "${need_32bit[@]}" -- \
  "$PWD/scripts/demo.sh" --in-namespace "$preset" "$@" || status=$?
if [ "$status" -eq 3 ] && [ "$preset" = win32 ]; then
  echo "(scripts/demo.sh --64 shows the 64-bit build instead)" >&2
fi
exit "$status"
