#!/usr/bin/env bash
# Checks that the C++ sources match .clang-format; names the files that differ. Changes nothing.
#   bash tools/check_format.sh          (CLANG_FORMAT names another binary)
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "check_format: $clang_format not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' ':(exclude)tests/assets/fixture_pages/**')
if [ "${#files[@]}" -eq 0 ]; then
  echo "check_format: no C++ files found" >&2
  exit 2
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
printf '%s\0' "${files[@]}" | xargs -0 "$clang_format" --style=file --dry-run --Werror >"$log" 2>&1 || rc=$?
# One "<file>:<line>:<col>: error: code should be clang-formatted" per difference.
differ=$(sed -n -E 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' "$log" | sort -u)
if [ -n "$differ" ]; then
  echo "$differ"
  echo "check_format: $(wc -l <<<"$differ") of ${#files[@]} files differ from .clang-format (clang-format -i fixes them)" >&2
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  # Not a formatting difference: a bad configuration or a file clang-format could not read.
  cat "$log" >&2
  echo "check_format: $clang_format failed" >&2
  exit 2
fi
echo "check_format: ok (${#files[@]} files)"
