# shellcheck shell=bash disable=SC2034  # the constants are used by the tests that source this
# Shared by the desktop window tests (sourced): the updater as installed, waits with a bound,
# and screenshots of settled drawing.

readonly kSkip=77
readonly kCaption='Update Tavrin V1.02 CompTime'
readonly kClientWidth=364          # the designed client area of the main window
readonly kClientHeight=133
readonly kTimeout=60               # seconds; generous, the machines are shared
readonly kPollInterval=0.1         # seconds between two looks at a polled state...
readonly kPollsPerSecond=10        # ...so many a second
readonly kMaxShots=20              # screenshots until two in a row are equal

fail() { echo "FAIL: $*" >&2; exit 1; }

# Exits 77 (skipped) when a tool is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed"
      exit "$kSkip"
    fi
  done
}

# Retries a command until it succeeds, at most kTimeout seconds: waits for a state that the
# tools can only poll for (a server or window manager having started).
poll_until() {
  local tries=$((kTimeout * kPollsPerSecond))
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep "$kPollInterval"
  done
}

# Starts an X server (Xvfb, SIZE like 800x600) on a display no other server has, and points
# DISPLAY at it once it accepts clients: the server itself picks the number and reports it, so
# tests started together cannot take the same one. Sets x_server to its process id.
start_x_server() {
  local size=$1 fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  x_server=$!
  local display=""
  read -r -t "$kTimeout" display <"$fifo" || true
  rm -f "$fifo"
  [ -n "$display" ] || fail "Xvfb did not start"
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
}

# Installs the build folder into the folder PREFIX as the package lays it out.
install_updater() {
  local build=$1 prefix=$2
  DESTDIR=$prefix cmake --install "$build" --prefix /usr >/dev/null
}

# The screenshot once the drawing has settled: SHOOT... FILE is run until two shots in a row
# have equal pixels.
settled_screenshot() {
  local out=$1
  shift
  local previous="$out.previous.png"
  "$@" "$previous"
  for _ in $(seq "$kMaxShots"); do
    "$@" "$out"
    if [ "$(compare -metric AE "$previous" "$out" null: 2>&1 || true)" = 0 ]; then
      rm -f "$previous"
      return 0
    fi
    mv "$out" "$previous"
  done
  fail "the window's pixels kept changing over $kMaxShots screenshots"
}

# Waits for the updater to end after it was asked to close, and checks that it ended by
# itself with status 0; on failure shows its error output, the file ERRORS if given.
expect_clean_exit() {
  local pid=$1 errors=${2:-/dev/null}
  timeout "$kTimeout" tail --pid="$pid" -f /dev/null || fail "dsp-updater did not exit"
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "dsp-updater exited with $status: $(cat "$errors")"
}
