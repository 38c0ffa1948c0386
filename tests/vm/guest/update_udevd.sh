#!/bin/bash
# A whole update through the kernel's HID core with udevd running and the project's rule
# installed, as on a desktop: the updater listens to udevd's events (group 2), which come after
# the rules have run, and follows the device through both re-enumerations by them.
# shellcheck source=tests/vm/guest/lib.sh
. /src/tests/vm/guest/lib.sh

start_udevd --with-rule
start_demo demo
start_emulator device
finish_update
expect_update_complete /job/demo.log /job/device.log
expect_line /job/device.log "appeared in boot loader (0168:0904)"
