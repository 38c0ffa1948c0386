#!/usr/bin/env bash
# The headless demo against a device that stops answering in the middle of the parameter read:
# the reply time-out must end the update with its box and exit status 1, well before the demo's
# own time-out (exit 2).
set -euo pipefail
demo=$1 emulator=$2
dir=$(mktemp -d)
trap 'kill "$device" 2>/dev/null || true; rm -rf "$dir"' EXIT
socket=$dir/hub
"$demo" --headless --device-socket "$socket" --timeout 120 >"$dir/out" 2>&1 &
updater=$!
for _ in $(seq 600); do [ -S "$socket" ] && break; sleep 0.1; done
"$emulator" --socket "$socket" --reenumerate-ms 50 --no-reply-at param:3 >"$dir/device" 2>&1 &
device=$!
rc=0
wait "$updater" || rc=$?
cat "$dir/out"
[ "$rc" -eq 1 ] || { echo "demo exited with $rc, expected 1"; cat "$dir/device"; exit 1; }
grep -q "^box: The update was stopped: the device stopped answering" "$dir/out" ||
  { echo "no time-out box"; exit 1; }
