#!/bin/bash
# The device leaves the bus in the middle of an update and comes back a second later as it
# naturally would. Each row: where it leaves, the updater's exit status, the line its output
# must hold, and the emulator's verdict (0: flash and DSP memory hold the images, 3: not).
# Leaving while the MCU or the DSP is programmed ends in the interruption box; leaving during
# the parameter read (the firmware already in place) restarts the read and the update completes.
# shellcheck source=tests/vm/guest/lib.sh
. /src/tests/vm/guest/lib.sh

rows=(
  "data:middle|1|box: The update was interrupted: the device was disconnected while its micro|3"
  "param:5|0|box: $PROGRAM_OK|0"
  "dsp:380|1|box: The update was interrupted: the device was disconnected while its DSP|3"
)

for row in "${rows[@]}"; do
  IFS='|' read -r stage want_demo want_line want_device <<< "$row"
  name=${stage%%:*}
  echo "unplug at $stage"
  start_demo "demo-$name"
  start_emulator "device-$name" --unplug-at "$stage"
  finish_update
  [ "$DEMO_STATUS" = "$want_demo" ] ||
    fail "unplug at $stage: the updater exited with $DEMO_STATUS, not $want_demo"
  expect_line "/job/demo-$name.log" "$want_line"
  [ "$DEVICE_STATUS" = "$want_device" ] ||
    fail "unplug at $stage: the emulator's verdict $DEVICE_STATUS, not $want_device"
  expect_line "/job/device-$name.log" "left the bus"
  wait_until "$WAIT_S" no_hidraw_node || fail "a hidraw node stayed behind"
done
