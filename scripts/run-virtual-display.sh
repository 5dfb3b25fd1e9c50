#!/usr/bin/env bash
# Runs the application on a virtual display (Xvfb) when the machine has none, and writes a
# screenshot of its window once the window is revealed.
#   scripts/run-virtual-display.sh <executable> [args...]
# TOVALI_SCREENSHOT chooses the file (default: build/default/artefacts/window.png).
set -euo pipefail
cd "$(dirname "$0")/.."

exe="$1"
shift
shot="${TOVALI_SCREENSHOT:-$PWD/build/default/artefacts/window.png}"
mkdir -p "$(dirname "$shot")"

# Xvfb picks a free display number itself and writes it to the descriptor we give it.
fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display_number <"$fifo"
rm -f "$fifo"
export DISPLAY=":$display_number"
# A runtime directory of this run: the single-instance socket lives there, so an application
# already running for the user (or another run of this script) does not take the launch over.
runtime_dir="$(mktemp -d)"
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR="$runtime_dir"

app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$runtime_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "virtual display $DISPLAY"
"$exe" "$@" &
app_pid=$!

# The window is created hidden and revealed about 1.5 s after start-up.
window=""
for _ in $(seq 1 300); do
  window="$(xdotool search --onlyvisible --name '^Tovali$' 2>/dev/null | head -n 1 || true)"
  [ -n "$window" ] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "the window did not appear" >&2
  wait "$app_pid" || true
  exit 1
fi
sleep 1  # let the page paint
eval "$(xdotool getwindowgeometry --shell "$window")"
# Written aside and renamed: a screenshot is never seen half-written by another run.
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$shot.$$.png"
mv -f "$shot.$$.png" "$shot"
echo "screenshot of the window: $shot"

set +e
wait "$app_pid"
code=$?
app_pid=""
exit "$code"
