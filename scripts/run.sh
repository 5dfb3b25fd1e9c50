#!/usr/bin/env bash
# Installs what the application needs, builds it and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tovali
# Without a display the application runs on a virtual one and leaves a screenshot of its window.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec bash scripts/run-virtual-display.sh build/default/src/tovali "$@"
fi
exec build/default/src/tovali "$@"
