#!/bin/bash
# Tests of scripts/rmfs.sh on a temporary root: it wipes the signatures of a
# slot partition (an image file here) and nothing else; a partition in use is
# left alone (root only: a loop device).

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

RM=rmfs.sh
new_root
PART=$R/dev/disk/by-slot/3-part1
truncate -s 8M "$PART"
mkfs.ext4 -q -F -L /mnt/zorv/3.1 "$PART"
signatures() { wipefs -n -- "$1" 2>/dev/null | grep -c -v '^DEVICE'; }

before=$(snapshot "$R")
expect_refused "no path" "$RM"
expect_refused "two paths" "$RM" /dev/disk/by-slot/3-part1 /dev/disk/by-slot/3-part2
for p in /dev/sda1 /dev/disk/by-slot/3 /dev/disk/by-slot/../by-slot/3-part1 dev/disk/by-slot/3-part1 \
  /dev/disk/by-slot/3-part1x $'/dev/disk/by-slot/3-part1\n' /dev/disk/by-slot/a-part1; do
  expect_refused "not a slot partition: $(printf '%q' "$p")" "$RM" "$p"
done
expect_refused "a missing partition" "$RM" /dev/disk/by-slot/4-part1
expect_eq "refused calls wipe nothing" "$before" "$(snapshot "$R")"

expect_eq "the partition carries an ext4 signature" "1" "$(signatures "$PART")"
expect_ok "wipe the partition" "$RM" /dev/disk/by-slot/3-part1
expect_true "... reports what it erased on stdout" grep -q 'ext4' "$OUT"
expect_eq "... and no signature is left" "0" "$(signatures "$PART")"
expect_ok "wipe a blank partition" "$RM" /dev/disk/by-slot/3-part1

# The partition is mounted in a mount namespace of this test's own: a copy
# of the mount taken by another test that makes a namespace at that moment
# would keep the device busy after the unmount here.
if is_root && unshare --mount true 2>/dev/null; then
  mkfs.ext4 -q -F "$PART"
  LOOP=$(losetup --find --show -- "$PART")
  LOOPS+=("$LOOP")
  rm "$PART"
  ln -s "$LOOP" "$PART"
  mkdir -p "$WORK/busy"
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private bash -c '
    mount "$1" "$2" || exit 90
    "$3/rmfs.sh" /dev/disk/by-slot/3-part1 >"$4/busy.out" 2>"$4/busy.err"; echo "$?" >"$4/busy.rc"
    umount "$2"' _ "$LOOP" "$WORK/busy" "$SCRIPTS" "$WORK"
  expect_true "a mounted partition is not wiped" test "$(cat "$WORK/busy.rc" 2>/dev/null)" -ne 0
  expect_true "... with the reason on stderr" test -s "$WORK/busy.err"
  expect_eq "... its signature is intact" "1" "$(signatures "$LOOP")"
  expect_ok "once unmounted it is wiped" "$RM" /dev/disk/by-slot/3-part1
  expect_eq "... clean" "0" "$(signatures "$LOOP")"
else
  skip "a mounted partition is not wiped (needs root and a mount namespace)"
fi

finish
