#!/usr/bin/env bash
# A whole demo update is recorded against a boot loader that repeats its answer every
# millisecond, and played back by dsp-device-emulator --replay against a fresh demo: the same
# steps and boxes, the replayed device's verdict on its memories, a recording under 1 MB. Then
# a recording changed in one byte of its first output report is told apart (exit status 4),
# and a truncated one refused with its line (exit status 5).
set -euo pipefail
demo=$1 emulator=$2
dir=$(mktemp -d)
device=
trap 'if [ -n "$device" ]; then kill "$device" 2>/dev/null || true; fi; rm -rf "$dir"' EXIT
export XDG_STATE_HOME=$dir/state
max_bytes=$((1024 * 1024))

# Waits, bounded, for the demo's socket to appear.
wait_for_socket() {
  for _ in $(seq 600); do [ -S "$1" ] && return 0; sleep 0.1; done
  echo "no socket $1"
  return 1
}

# The lines a user sees, but the waits (whether one shows depends on the machine's load): a step
# shown again after a wait is the same step.
shown() { { grep -E '^(step|box): ' "$1" | grep -vE ' \([0-9]+ s\)$' || true; } | uniq; }

# 1. The recording of a whole update.
"$demo" --headless --device-socket "$dir/hub1" --timeout 300 >"$dir/recorded" 2>"$dir/trace1" &
updater=$!
wait_for_socket "$dir/hub1"
"$emulator" --socket "$dir/hub1" --repeat-ms 1 --verify >"$dir/device1" 2>&1 &
device=$!
rc=0
wait "$updater" || rc=$?
[ "$rc" -eq 0 ] || { echo "recording run: demo exited with $rc"; cat "$dir/recorded"; exit 1; }
wait "$device" || { echo "recording run: device"; cat "$dir/device1"; exit 1; }
device=
recording=$(grep -o 'recorded in .*' "$dir/trace1" | tail -n 1 | sed 's/^recorded in //')
[ -f "$recording" ] || { echo "the trace names no recording"; cat "$dir/trace1"; exit 1; }
case $recording in "$XDG_STATE_HOME"/dsp-updater/update-*.jsonl) ;; *)
  echo "recording $recording is not in the state folder"; exit 1 ;;
esac
bytes=$(stat -c %s "$recording")
echo "recording_bytes: $bytes ($(wc -l <"$recording") lines) for a whole update"
[ "$bytes" -lt "$max_bytes" ] || { echo "the recording is not under 1 MB"; exit 1; }

# 2. The replay against a fresh updater.
"$demo" --headless --device-socket "$dir/hub2" --timeout 300 >"$dir/replayed" 2>&1 &
updater=$!
wait_for_socket "$dir/hub2"
"$emulator" --socket "$dir/hub2" --replay "$recording" --verify >"$dir/device2" 2>&1 &
device=$!
rc=0
wait "$updater" || rc=$?
[ "$rc" -eq 0 ] || { echo "replay: demo exited with $rc"; cat "$dir/replayed" "$dir/device2"; exit 1; }
rc=0
wait "$device" || rc=$?
device=
cat "$dir/device2"
[ "$rc" -eq 0 ] || { echo "replay: device exited with $rc"; exit 1; }
grep -q '^verify: images match$' "$dir/device2" || { echo "no verdict"; exit 1; }
grep -qE '^replay: [0-9]+ output reports as recorded$' "$dir/device2" || exit 1
grep -qx 'box:  Program OK !! ' "$dir/replayed" || { echo "no success box"; exit 1; }
diff <(shown "$dir/recorded") <(shown "$dir/replayed") || { echo "steps differ"; exit 1; }

# 3. One byte of the first output report changed: the replay says where and exits with 4.
first_out=$(awk '/"ev":"out"/ { print NR; exit }' "$recording")
sed "${first_out}s/\"hex\":\"00/\"hex\":\"01/" "$recording" >"$dir/changed.jsonl"
"$demo" --headless --device-socket "$dir/hub3" --timeout 300 >"$dir/diverged" 2>&1 &
updater=$!
wait_for_socket "$dir/hub3"
rc=0
"$emulator" --socket "$dir/hub3" --replay "$dir/changed.jsonl" >"$dir/device3" 2>&1 || rc=$?
kill "$updater" 2>/dev/null || true
wait "$updater" 2>/dev/null || true
cat "$dir/device3"
[ "$rc" -eq 4 ] || { echo "divergence: emulator exited with $rc, expected 4"; exit 1; }
grep -q "^replay: diverged at output report 0 (line $first_out of the recording), first at byte 0: expected 01 " \
  "$dir/device3" || { echo "the divergence is not named"; exit 1; }

# 4. A truncated recording is refused with its line.
{ head -n 5 "$recording"; sed -n 6p "$recording" | head -c 20; } >"$dir/truncated.jsonl"
rc=0
"$emulator" --socket "$dir/none" --replay "$dir/truncated.jsonl" 2>"$dir/refused" || rc=$?
cat "$dir/refused"
[ "$rc" -eq 5 ] || { echo "truncated: emulator exited with $rc, expected 5"; exit 1; }
grep -q "truncated.jsonl: line 6: " "$dir/refused" || exit 1
