# shellcheck shell=bash
# Helpers for the scripts that run inside the test VM (sourced; bash). Every wait is for an
# event (a line in a log, a node, a process ending) with a generous upper bound, never a bare
# sleep. Logs go to /job, which the host keeps after the run.
set -uo pipefail

readonly PROGRAM_OK=" Program OK !! "
readonly WAIT_S=30          # for a device node, a log line, udevd
readonly START_S=120        # for the updater's start-up (seconds on a busy emulated CPU)
readonly UPDATE_TIMEOUT_S=200  # the demo's own time-out for one update (about 40 s here)
readonly POLL_S=0.1

fail() {
  echo "FAIL: $*"
  for log in /job/*.log; do
    [ -f "$log" ] || continue
    echo "---- $log (last 40 lines)"
    tail -n 40 "$log"
  done
  exit 1
}

# Runs COMMAND... every POLL_S until it succeeds; false after SECONDS.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep "$POLL_S"
  done
}

has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
expect_line() { has_line "$1" "$2" || fail "'$2' missing in $1"; }

# The hidraw node of the DSP device in the given mode (0821 run mode, 0904 boot loader), or
# nothing; the IDs come from the HID device's uevent as the kernel states them.
node_of() {
  local product=$1 node
  for node in /sys/class/hidraw/hidraw*; do
    [ -e "$node" ] || continue
    if grep -qi "^HID_ID=0003:00000168:0000$product\$" "$node/device/uevent" 2>/dev/null; then
      echo "/dev/${node##*/}"
      return 0
    fi
  done
  return 1
}
node_exists() { node_of "$1" > /dev/null; }
any_hidraw_node() { compgen -G '/sys/class/hidraw/hidraw*' > /dev/null; }
no_hidraw_node() { ! any_hidraw_node; }

# start_emulator NAME [OPTIONS...]: the emulated device as a kernel HID device, its output in
# /job/NAME.log; sets EMULATOR_PID. Returns once the device's hidraw node exists.
start_emulator() {
  local name=$1
  shift
  dsp-device-emulator --uhid --verify "$@" > "/job/$name.log" 2>&1 &
  EMULATOR_PID=$!
  wait_until "$WAIT_S" has_line "/job/$name.log" "appeared in" ||
    fail "the emulator $name did not appear"
  wait_until "$WAIT_S" any_hidraw_node || fail "the emulator $name made no hidraw node"
}

# stop_emulator: takes the device off the bus; the emulator's exit status (0: flash and DSP
# memory hold exactly the images, 3: they differ).
stop_emulator() {
  kill -TERM "$EMULATOR_PID"
  local status=0
  wait "$EMULATOR_PID" || status=$?
  return "$status"
}

# True once process PID holds a netlink socket bound to the uevent group (1 the kernel's, 2
# udevd's): from then on it cannot miss a device's arrival.
listens_for_uevents() {  # PID GROUP
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  [ -n "$inodes" ] || return 1
  awk -v group="$2" 'NR > 1 && $2 == 15 && $4 == sprintf("%08x", group) { print $10 }' \
    /proc/net/netlink | grep -qxF "$inodes"
}

# start_demo NAME [COMMAND PREFIX...]: the updater on the system's hidraw devices, headless,
# its output in /job/NAME.log; sets DEMO_PID. A prefix runs it as another user. Returns once
# it listens for devices.
start_demo() {
  local name=$1
  shift
  "$@" dsp-updater-demo --system-hid --headless --timeout "$UPDATE_TIMEOUT_S" \
    > "/job/$name.log" 2>&1 &
  DEMO_PID=$!
  local group=1 started=$SECONDS
  [ ! -S /run/udev/control ] || group=2
  if ! wait_until "$START_S" listens_for_uevents "$DEMO_PID" "$group"; then
    ls -l "/proc/$DEMO_PID/fd"
    cat /proc/net/netlink
    fail "the updater does not listen for devices"
  fi
  echo "the updater listens for devices $((SECONDS - started)) s after its start"
}

# Waits for the demo to end, then takes the device off the bus. Sets DEMO_STATUS (0 success,
# 1 a box other than success, 2 its time-out) and DEVICE_STATUS (the emulator's verdict).
finish_update() {
  DEMO_STATUS=0
  wait "$DEMO_PID" || DEMO_STATUS=$?
  DEVICE_STATUS=0
  stop_emulator || DEVICE_STATUS=$?
}

# The update ended in success and the device holds exactly the images.
expect_update_complete() {  # DEMO_LOG DEVICE_LOG
  [ "$DEMO_STATUS" = 0 ] || fail "the updater exited with $DEMO_STATUS, not 0"
  expect_line "$1" "box: $PROGRAM_OK"
  [ "$DEVICE_STATUS" = 0 ] || fail "the emulator's verdict: exit $DEVICE_STATUS"
  expect_line "$2" "verify: images match"
}

# udevd with the project's rule, as on a desktop (--with-rule), or with the system's rules alone
# (--without-rule); returns once it takes requests.
start_udevd() {  # --with-rule | --without-rule
  mkdir -p /run/udev/rules.d
  case $1 in
    --with-rule) cp /src/platform/hid/70-dsp-updater.rules /run/udev/rules.d/ ;;
    --without-rule) ;;
    *) fail "start_udevd: $1?" ;;
  esac
  /usr/lib/systemd/systemd-udevd --daemon > /job/udevd.log 2>&1 ||
    fail "systemd-udevd did not start"
  wait_until "$WAIT_S" test -S /run/udev/control || fail "udevd made no control socket"
  udevadm control --ping || fail "udevd does not answer"
}
