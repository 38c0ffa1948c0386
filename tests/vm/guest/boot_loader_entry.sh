#!/bin/bash
# The device is found in its boot loader (an earlier update broke off): the update starts from
# there, programs the MCU, and goes on once the firmware is back in run mode.
# shellcheck source=tests/vm/guest/lib.sh
. /src/tests/vm/guest/lib.sh

start_emulator device --boot-loader
start_demo demo
finish_update
expect_update_complete /job/demo.log /job/device.log
[ "$(head -n1 /job/device.log)" = "appeared in boot loader (0168:0904)" ] ||
  fail "the device did not start in its boot loader"
