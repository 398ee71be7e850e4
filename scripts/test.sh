#!/usr/bin/env bash
# Builds all three presets and runs every test: native unit tests under the sanitizers,
# brief fuzz runs, the PE checks of both Windows builds and the end-to-end tests under
# Wine. Ends with one summary line over all of them.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || exit 1

for preset in native win64 win32; do
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" || exit 1
done

passed=0
failed=0
for preset in native win64 win32; do
  echo "== ctest --preset $preset"
  log=$(mktemp)
  ctest --preset "$preset" -j2 2>&1 | tee "$log"
  # "100% tests passed, 0 tests failed out of 123"
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "no test summary from preset $preset"
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done

echo "all presets: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
