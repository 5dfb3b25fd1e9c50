#!/usr/bin/env bash
# Installs what the application needs, builds it and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tovali
exec build/default/src/tovali "$@"
