#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzzers
mapfile -t targets < <(find build/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)
for t in "${targets[@]}"; do
  echo "=== fuzz: $(basename "$t") for ${seconds}s"
  corpus="build/fuzz/corpus/$(basename "$t")"
  mkdir -p "$corpus"
  "$t" -max_total_time="${seconds}" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
done
echo "${#targets[@]} fuzz targets ran"
