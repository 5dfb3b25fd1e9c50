#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs every test in the normal
# build, under AddressSanitizer + UBSan and under ThreadSanitizer, then runs the fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

passed=0
failed=0
run_suite() {
  local preset=$1
  shift
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== ${preset}: tests"
  local log="build/${preset}/ctest-summary.log"
  local rc=0
  ctest --test-dir "build/${preset}" --output-on-failure -j "${jobs}" --timeout 600 "$@" | tee "$log" || rc=$?
  # "N% tests passed, F tests failed out of T"
  local line total fails
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + ${total:-0} - ${fails:-0}))
  failed=$((failed + ${fails:-0}))
  if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
    echo "suite: ${passed} passed, $((failed > 0 ? failed : 1)) failed"
    exit 1
  fi
}

run_suite default
run_suite asan -LE "no-sanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0" run_suite tsan -LE "no-sanitizer"

if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi

echo "suite: ${passed} passed, ${failed} failed"
