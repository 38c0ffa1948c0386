#!/bin/bash
# The Debian package on a running system. Installed while a device is plugged in: its files are
# in place and udevd tags the device's node for the seat's user at once, with no re-plug.
# Removed: the rule is gone and so is the tag. Purged: nothing of the package is left. And where
# udevd will not take the rule, the maintainer scripts say so and the install still succeeds.
# The host's /usr, /etc and package database are read only here: the package goes into writable
# layers over them, thrown away with the guest, where whatever it leaves behind can be seen.
# shellcheck source=tests/vm/guest/lib.sh
. /src/tests/vm/guest/lib.sh

readonly PACKAGE=dsp-updater
readonly LAYERS=/tmp/layers

deb=$(compgen -G "/job/${PACKAGE}_*.deb" | head -n1) || fail "no $PACKAGE package in /job"

# A writable layer over FOLDER; what changes in FOLDER lands in $LAYERS/NAME/upper.
writable() {  # FOLDER NAME
  mkdir -p "$LAYERS/$2/upper" "$LAYERS/$2/work"
  mount -t overlay "$2" -o "lowerdir=$1,upperdir=$LAYERS/$2/upper,workdir=$LAYERS/$2/work" \
    "$1" || fail "no writable layer over $1"
}

# The package's files (not its folders), as absolute paths.
mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|; /[^/]$/p')
rule=$(printf '%s\n' "${files[@]}" | grep '/rules\.d/70-dsp-updater\.rules$') ||
  fail "the package holds no udev rule"

all_present() {
  local file
  for file in "${files[@]}"; do [ -e "$file" ] || { echo "missing: $file"; return 1; }; done
}
none_present() {
  local file
  for file in "${files[@]}"; do [ ! -e "$file" ] || { echo "left: $file"; return 1; }; done
}
package_status() { dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null || true; }

# The tags udevd gave the node at its last event (TAGS keeps every tag it ever had).
tagged_now() { udevadm info --query=property --name="$1" | grep -q '^CURRENT_TAGS=.*:uaccess:'; }
untagged_now() { ! tagged_now "$1"; }

# dpkg ACTION... with its output in /job/NAME.log; fails the test when dpkg fails.
run_dpkg() {  # NAME ACTION...
  local name=$1
  shift
  dpkg "$@" > "/job/$name.log" 2>&1 || fail "dpkg $* failed"
}
udevd_gone() { ! pgrep -x systemd-udevd > /dev/null; }
warned() { grep -q "^$PACKAGE: udevadm could not" "/job/$1.log"; }

writable /usr usr
writable /etc etc
writable /var/lib/dpkg dpkg
mkdir -p /var/log /var/cache

start_udevd --without-rule
start_emulator device
node=$(node_of 0821) || fail "no hidraw node for the run-mode device"
udevadm settle
untagged_now "$node" || fail "$node is tagged before the package is installed"

run_dpkg install -i "$deb"
! warned install || fail "the install warned with udevd running"
[ "$(package_status)" = "install ok installed" ] || fail "status after install: $(package_status)"
all_present || fail "a file of the package is missing after the install"
wait_until "$WAIT_S" tagged_now "$node" ||
  fail "the device plugged in before the install did not get the uaccess tag"

run_dpkg remove -r "$PACKAGE"
! warned remove || fail "the removal warned with udevd running"
[ ! -e "$rule" ] || fail "$rule is left after the removal"
none_present || fail "a file of the package is left after the removal"
wait_until "$WAIT_S" untagged_now "$node" ||
  fail "the device keeps the uaccess tag after the removal (udevd still applies the rule)"

run_dpkg purge -P "$PACKAGE"
case $(package_status) in
  '' | 'unknown ok not-installed') ;;
  *) fail "status after purge: $(package_status)" ;;
esac
left=$(find "$LAYERS"/*/upper -name '*dsp[-_]updater*' -o -name '*dsp-device-emulator*')
[ -z "$left" ] || fail "left after purge: $left"

# udevd has died and left its socket behind: the scripts say that the rule was not applied, and
# the package installs and purges all the same.
pkill -KILL -x systemd-udevd || fail "udevd was not running"
wait_until "$WAIT_S" udevd_gone || fail "udevd did not end"
[ -S /run/udev/control ] || fail "udevd's socket went with it"
run_dpkg install-unapplied -i "$deb"
warned install-unapplied || fail "the install did not say that the rule was not applied"
[ "$(package_status)" = "install ok installed" ] || fail "status after install: $(package_status)"
run_dpkg purge-unapplied -P "$PACKAGE"
warned purge-unapplied || fail "the purge did not say that the rule was not dropped"

stop_emulator || true  # never updated: its images do not match, as expected
echo "installed, removed and purged $(basename "$deb")"
