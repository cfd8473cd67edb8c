#!/usr/bin/env bash
# Runs a command on a private Xvfb display. Xvfb picks a free display number
# itself (-displayfd), so parallel runs never race for one.
set -euo pipefail
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$fifo_dir/xvfb.log" 2>&1 3>"$fifo_dir/display" &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT
for _ in $(seq 1 200); do
  if [[ -s "$fifo_dir/display" ]]; then break; fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$fifo_dir/xvfb.log" >&2; exit 1; fi
  sleep 0.05
done
display=$(tr -dc '0-9' <"$fifo_dir/display")
if [[ -z "$display" ]]; then echo "Xvfb did not report a display" >&2; cat "$fifo_dir/xvfb.log" >&2; exit 1; fi
export DISPLAY=":$display"
unset XAUTHORITY
"$@"
