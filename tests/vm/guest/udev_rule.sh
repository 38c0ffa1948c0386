#!/bin/bash
# The project's udev rule tags the device's hidraw node with uaccess (so the user at the seat
# gets an access list on it) in run mode and in the boot loader. The device has no USB parent
# here, as with uhid; the rule must match the HID device's kernel name. Without the rule the
# node has no such tag, so the tag is the rule's doing. The tags are read from udevd's own
# announcement of each node, the event the updater listens to, so no earlier node's record
# can stand in for it.
# shellcheck source=tests/vm/guest/lib.sh
. /src/tests/vm/guest/lib.sh

readonly EVENTS=/job/udev-events.log

# The properties udevd announced for the node's arrival (one block of KEY=VALUE lines).
added_event() {  # DEVPATH
  awk -v devpath="DEVPATH=$1" 'BEGIN { RS = "" }
    index($0, "ACTION=add\n") && index($0, devpath "\n") { print; found = 1 }
    END { exit !found }' "$EVENTS"
}

# Writes the arrival's properties to /job/udev-NAME.log; true when they carry the uaccess tag.
tagged() {  # NAME PRODUCT [EMULATOR OPTIONS...]
  local name=$1 product=$2 node devpath
  shift 2
  start_emulator "device-$name" "$@"
  node=$(node_of "$product") || fail "no hidraw node for $product"
  devpath=$(realpath "/sys/class/hidraw/${node##*/}")
  devpath=${devpath#/sys}
  wait_until "$WAIT_S" added_event "$devpath" > /dev/null || fail "udevd did not announce $node"
  added_event "$devpath" > "/job/udev-$name.log"
  stop_emulator || true
  wait_until "$WAIT_S" no_hidraw_node || fail "the node stayed behind"
  grep -q '^TAGS=.*:uaccess:' "/job/udev-$name.log"
}

start_udevd --without-rule
stdbuf -oL udevadm monitor --udev --property --subsystem-match=hidraw > "$EVENTS" 2>&1 &
wait_until "$WAIT_S" listens_for_uevents $! 2 || fail "udevadm monitor does not listen"

! tagged no-rule 0821 || fail "the node is tagged without the rule"
cp /src/platform/hid/70-dsp-updater.rules /run/udev/rules.d/
udevadm control --reload
tagged run-mode 0821 || fail "the run-mode node (0821) has no uaccess tag"
tagged boot-loader 0904 --boot-loader || fail "the boot loader's node (0904) has no uaccess tag"
