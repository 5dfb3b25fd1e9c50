#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs every test in the normal
# build (with the formatting and dependency checks), under AddressSanitizer + UBSan and under
# ThreadSanitizer, then runs the fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

passed=0
failed=0
# The formatting and dependency checks, on the default build's target graph; each counts as one test.
run_checks() {
  echo "=== checks: formatting and dependencies"
  if bash tools/check_format.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  if python3 tools/check_deps.py --source . --build build/default; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}

run_suite() {
  local preset=$1
  shift
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  if [ "${preset}" = default ]; then
    run_checks
  fi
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

# CMake writes the target graph the dependency check reads only for a query that exists when it configures.
query=build/default/.cmake/api/v1/query/client-tovali/codemodel-v2
mkdir -p "$(dirname "${query}")"
: >"${query}"
run_suite default
run_suite asan -LE "no-sanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0" run_suite tsan -LE "no-sanitizer"

if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi

echo "suite: ${passed} passed, ${failed} failed"
if [ "${failed}" -ne 0 ]; then
  exit 1
fi
