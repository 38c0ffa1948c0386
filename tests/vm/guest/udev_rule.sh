#!/bin/bash
# The project's udev rule tags the device's hidraw node with uaccess (so the user at the seat
# gets an access list on it) in run mode and in the boot loader. The device has no USB parent
# here, as with uhid; the rule must match the HID device's kernel name. Without the rule the
# node has no such tag, so the tag is the rule's doing.
# shellcheck source=tests/vm/guest/lib.sh
. /src/tests/vm/guest/lib.sh

# Prints the node's udev record into /job/NAME.log; true when it carries the uaccess tag.
tagged() {  # NAME PRODUCT [EMULATOR OPTIONS...]
  local name=$1 product=$2
  shift 2
  start_emulator "device-$name" "$@"
  node_exists "$product" || fail "no hidraw node for $product"
  udevadm settle --timeout="$WAIT_S" || fail "udev did not settle"
  udevadm info "$(node_of "$product")" > "/job/udev-$name.log" 2>&1
  stop_emulator || true
  wait_until "$WAIT_S" no_hidraw_node || fail "the node stayed behind"
  grep -q '^E: TAGS=.*:uaccess:' "/job/udev-$name.log"
}

start_udevd
rm /run/udev/rules.d/70-dsp-updater.rules
udevadm control --reload
! tagged no-rule 0821 || fail "the node is tagged without the rule"

cp /src/platform/hid/70-dsp-updater.rules /run/udev/rules.d/
udevadm control --reload
tagged run-mode 0821 || fail "the run-mode node (0821) has no uaccess tag"
tagged boot-loader 0904 --boot-loader || fail "the boot loader's node (0904) has no uaccess tag"
