#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs every test in the normal
# build, under AddressSanitizer + UBSan and under ThreadSanitizer, then runs the fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() {
  local preset=$1
  shift
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== ${preset}: tests"
  ctest --test-dir "build/${preset}" --output-on-failure -j "${jobs}" --timeout 600 "$@"
}

run_suite default
run_suite asan -LE "no-sanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0" run_suite tsan -LE "no-sanitizer"

if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
