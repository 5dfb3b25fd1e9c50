#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded time, as many at once
# as there are cores (each target runs on one). Fails if any target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
export FUZZ_SECONDS=${FUZZ_SECONDS:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzzers
mapfile -t targets < <(find build/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)

# One target: its last two lines, written in one piece so that targets running side by side do not mix.
fuzz_one() {
  local t=$1 name rc=0
  name=$(basename "$t")
  mkdir -p "build/fuzz/corpus/${name}"
  "$t" -max_total_time="${FUZZ_SECONDS}" -print_final_stats=0 "build/fuzz/corpus/${name}" >"build/fuzz/${name}.log" 2>&1 ||
    rc=$?
  printf '=== fuzz: %s for %ss (exit %d)\n%s\n' "${name}" "${FUZZ_SECONDS}" "${rc}" "$(tail -n 2 "build/fuzz/${name}.log")"
  return "${rc}"
}
export -f fuzz_one
printf '%s\n' "${targets[@]}" | xargs -r -P "$(nproc)" -I{} bash -c 'fuzz_one "$1"' _ {}
echo "${#targets[@]} fuzz targets ran"
