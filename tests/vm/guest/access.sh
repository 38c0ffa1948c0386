#!/bin/bash
# An ordinary user runs the updater. While the device's node is root's alone the updater says
# why it cannot use it; re-plugged, with every new node opened up a second after it appears
# (udev's job on a desktop, done by hand here), the updater retries until the node opens and
# the whole update completes, through both re-enumerations.
# shellcheck source=tests/vm/guest/lib.sh
. /src/tests/vm/guest/lib.sh

readonly GRANT_DELAY_S=1
home=/tmp/user-home
mkdir -m 0700 "$home"
chown nobody:nogroup "$home"
as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups
         env HOME="$home" XDG_RUNTIME_DIR="$home")

# Makes each new hidraw node usable by every account GRANT_DELAY_S after the kernel announced
# it, as udev would (but late): reads the kernel's uevents, which need no udevd.
grant_nodes() {
  local stamp action devpath node
  while read -r stamp action devpath _; do
    [[ $stamp == KERNEL\[* && $action == add ]] || continue
    node=/dev/${devpath##*/}
    (sleep "$GRANT_DELAY_S" && chmod 0666 "$node" && echo "granted $node") &
  done < <(stdbuf -oL udevadm monitor --kernel --subsystem-match=hidraw)
}
granting() {
  local pid
  pid=$(pgrep -x udevadm) && listens_for_uevents "$pid" 1
}

start_emulator device-locked
node=$(node_of 0821) || fail "no hidraw node for 0821"
[ "$(stat -c %a "$node")" = 600 ] || fail "$node is not root's alone: $(stat -c %a "$node")"
start_demo demo "${as_user[@]}"
wait_until "$WAIT_S" has_line /job/demo.log "step: Cannot open $node (Permission denied)" ||
  fail "the updater did not say why it cannot use $node"
stop_emulator || true
wait_until "$WAIT_S" no_hidraw_node || fail "the node stayed behind"

grant_nodes > /job/grants.log 2>&1 &
grant_pid=$!
wait_until "$WAIT_S" granting || fail "the stand-in for udev does not listen"
start_emulator device
finish_update
kill "$grant_pid"
expect_update_complete /job/demo.log /job/device.log
[ "$(grep -c '^granted' /job/grants.log)" -ge 3 ] || fail "fewer than three nodes were granted"
