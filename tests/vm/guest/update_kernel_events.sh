#!/bin/bash
# A whole update through the kernel's HID core with no udevd: the updater listens to the
# kernel's own uevents (group 1) before the device arrives, and follows the device through both
# re-enumerations (to the boot loader and back) by them alone.
# shellcheck source=tests/vm/guest/lib.sh
. /src/tests/vm/guest/lib.sh

[ ! -e /run/udev/control ] || fail "udevd is running"
start_demo demo
start_emulator device
finish_update
expect_update_complete /job/demo.log /job/device.log
expect_line /job/device.log "appeared in boot loader (0168:0904)"
