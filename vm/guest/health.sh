# shellcheck shell=bash
# Volume and disk health on the virtual storage server, in two boots of the
# realstate suite: the SATA disk of slot 6 answers SMART, and the module
# shows its health; volume 6.1 is flagged with errors and volume 7.1 damaged
# beyond what e2fsck -p repairs while the module does not use them (both
# withdrawn, so that nothing mounts them at boot); after the reboot a publish
# preens 6.1 and mounts it, and refuses 7.1, which stays unmounted; then the
# kernel makes 6.1 read-only under a Samba client. Sourced by realstate.sh
# after lib.sh and clients.sh.

health_sata=6
health_flagged=6.1
health_damaged=7.1
# The module refreshes after this long without a request (s); a volume made
# read-only must be named within it, with some slack for the emulation.
health_refresh_period=60
health_slack=15

# The block device of volume S.V through its slot link.
volume_link() { echo "/dev/disk/by-slot/${1%.*}-part${1#*.}"; }

# Boot 1, in the module's session: slot 6 answers SMART; 6.1 and 7.1 are
# published, written to and withdrawn again.
health_before_reboot() {
  section "the SATA disk of slot $health_sata answers SMART"
  local device
  device=$(slot_device "$health_sata")
  # What QEMU's disk answers, kept with the run's results in the four-file
  # form of tests/fixtures/health (the module's own arguments).
  local capture=$NKVM_RESULTS/smartctl-qemu-sata
  local -a argv=(smartctl -j -i -H -A "/dev/disk/by-slot/$health_sata")
  printf '%s\0' "${argv[@]}" >"$capture.argv"
  "${argv[@]}" >"$capture.stdout" 2>"$capture.stderr"
  echo $? >"$capture.exit"
  smartctl -a "$device" >"$NKVM_RESULTS/smartctl-sata.txt" 2>&1
  expect_match "smartctl: the SATA disk in slot $health_sata passes its self-assessment" \
    'SMART overall-health self-assessment test result: PASSED' "$(smartctl -H "$device" 2>&1)"

  section "$health_flagged and $health_damaged written, then withdrawn"
  head -c 300000 /dev/urandom >"$NKVM_STATE/health.bin"
  local volume slot
  for volume in "$health_flagged" "$health_damaged"; do
    slot=${volume%.*}
    nk_serve "repartition $slot 1" "repartition $slot 1"
    udevadm settle
    nk_serve "publish $volume samba" "publish $slot ${volume#*.} samba"
    smb_roundtrip "$volume" "disk$volume" "$NKVM_STATE/health.bin"
  done
  # The file whose inode the damage breaks.
  stat -c %i "/mnt/zorv/$health_damaged/health.bin" >"$NKVM_STATE/damaged.inode"
  for volume in "$health_flagged" "$health_damaged"; do
    nk_serve "publish $volume none" "publish ${volume%.*} ${volume#*.} none"
    expect_fails "$volume is unmounted" mounted "/mnt/zorv/$volume"
    expect_fails "fstab has no line of /mnt/zorv/$volume" fstab_has "/mnt/zorv/$volume"
  done
}

# Boot 1, the module stopped: the two filesystems hurt.
health_hurt_filesystems() {
  section "$health_flagged flagged with errors, $health_damaged damaged beyond preen"
  local flagged damaged
  flagged=$(volume_link "$health_flagged")
  damaged=$(volume_link "$health_damaged")
  fs_flag_errors "$flagged" >/dev/null 2>&1
  fs_damage "$damaged" "$(cat "$NKVM_STATE/damaged.inode")" >/dev/null 2>&1
  expect_eq "dumpe2fs: $health_flagged is not clean with errors" "not clean with errors" "$(fs_state "$flagged")"
  expect_eq "dumpe2fs: $health_damaged is not clean with errors" "not clean with errors" "$(fs_state "$damaged")"
  sync
}

# Boot 2, no module session: nkhost status shows each disk's health.
health_status_table() {
  section "disk health in nkhost status"
  local table
  table=$(nk status 2>&1)
  printf '%s\n' "$table" | sed 's/^/    | /'
  # The HEALTH column is the last one of the disks' table.
  expect_eq "nkhost status: the SATA disk of slot $health_sata is in good health" good \
    "$(disk_table_health "$table" "$health_sata")"
  expect_eq "nkhost status: the virtio disk of slot 4 cannot report its health" unavailable \
    "$(disk_table_health "$table" 4)"
  # QEMU's disk keeps a reallocated count among its attributes, no pending
  # or offline-uncorrectable one.
  expect_match "nkhost status: the figures of slot $health_sata's health" \
    "^  $health_sata: assessment passed; reallocated 0\$" "$table"
}

# disk_table_health TABLE SLOT: the HEALTH column of the slot's row in the
# disks' table of nkhost status.
disk_table_health() {
  awk -v s="$2" '/^Disks:/ { on = 1; next } /^[^ ]/ { on = 0 } on && $1 == s { print $NF }' <<<"$1"
}

# Boot 2, in the module's session.
health_after_reboot() {
  local flagged damaged mark
  flagged=$(volume_link "$health_flagged")
  damaged=$(volume_link "$health_damaged")

  section "$health_flagged, flagged between two boots, preened before the module mounts it"
  mark=$(log_mark)
  nk_serve "publish $health_flagged samba (flagged filesystem)" "publish ${health_flagged%.*} ${health_flagged#*.} samba"
  expect_match "the log says that $health_flagged was checked and repaired" \
    "progress +module .*# The filesystem of volume ${health_flagged//./\\.} on [^ ]+ was repaired by e2fsck -p" \
    "$(lines_since "$mark")"
  expect_no_match "dumpe2fs: $health_flagged has no error state left" 'errors' "$(fs_state "$flagged")"
  mounted_from "$health_flagged is mounted from its partition" "/mnt/zorv/$health_flagged" "$(readlink -f "$flagged")"
  expect_ok "$health_flagged still holds the file written before the reboot" \
    cmp "$NKVM_STATE/health.bin" "/mnt/zorv/$health_flagged/health.bin"
  smb_roundtrip "$health_flagged after its repair" "disk$health_flagged" "$NKVM_STATE/health.bin"

  section "$health_damaged, damaged beyond preen: named, left unmounted, refused"
  mark=$(log_mark)
  nk_serve_send "publish ${health_damaged%.*} ${health_damaged#*.} samba"
  expect_eq "publish $health_damaged samba ends with the module's failure (nkhost exit 1)" 1 "$NK_SERVE_CODE"
  expect_match "publish $health_damaged samba: status -10" "volume ${health_damaged//./\\.} failed with status -10" "$NK_OUTPUT"
  expect_match "a level-75 line says that $health_damaged is left unmounted" \
    "serious +module .*# The filesystem of volume ${health_damaged//./\\.} on [^ ]+ has errors that e2fsck -p cannot repair: it is left unmounted" \
    "$(lines_since "$mark")"
  expect_fails "$health_damaged is not mounted" mounted "/mnt/zorv/$health_damaged"
  expect_eq "testparm: no [disk$health_damaged]" "" "$(share_param "disk$health_damaged" path)"
  expect_fails "e2fsck -fn still finds $health_damaged damaged (no repair beyond preen)" \
    e2fsck -fn "$damaged"

  section "$health_flagged made read-only by the kernel while in use"
  local part name started line_at
  part=$(readlink -f "$flagged")
  name=${part#/dev/}
  mark=$(log_mark)
  started=$(date +%s)
  echo 1 >"/sys/fs/ext4/$name/trigger_fs_error"
  if wait_for 15 volume_read_only "/mnt/zorv/$health_flagged"; then
    pass "the kernel has made $health_flagged read-only"
  else
    fail "the kernel has made $health_flagged read-only" \
      "saw: a write on /mnt/zorv/$health_flagged that did not fail with 'Read-only file system'"
  fi
  # For the log of the run: a kernel may keep the mount's flags after such
  # an error (Debian 12's 6.1 does: its mount table still says rw).
  echo "the mount table has /mnt/zorv/$health_flagged with: $(findmnt -n -o OPTIONS --mountpoint "/mnt/zorv/$health_flagged" 2>&1)"
  local regex="^[-0-9]+ [0-9:.]+ serious +module .*Volume ${health_flagged//./\\.} on [^ ]+ has been made read-only"
  if wait_for_line $((health_refresh_period + health_slack)) "$mark" "$regex"; then
    line_at=$(date +%s)
    pass "$health_flagged is named read-only at level 75 within one refresh period"
    echo "read-only volume named at level 75 after $((line_at - started)) s" >>"$NKVM_RESULTS/figures.txt"
  else
    fail "$health_flagged is named read-only at level 75 within one refresh period" \
      "saw these lines since the error:" "$(lines_since "$mark" | grep -v ' detail ' | tail -n 10)"
  fi
  local output
  output=$(cd "$NKVM_STATE" && smbclient "//127.0.0.1/disk$health_flagged" -U admin%qwpt7319 \
    -c "put health.bin after-error.bin" 2>&1)
  expect_match "smbclient: a write to $health_flagged fails, the volume being read-only" \
    'NT_STATUS_(MEDIA_WRITE_PROTECTED|ACCESS_DENIED)' "$output"
  # The Samba publication asked again: the volume stays mounted, so the
  # request is refused with the reason.
  local refused
  refused=$(log_mark)
  nk_serve_send "publish ${health_flagged%.*} ${health_flagged#*.} samba"
  expect_eq "a Samba publish again of the read-only $health_flagged ends with the module's failure (nkhost exit 1)" \
    1 "$NK_SERVE_CODE"
  expect_match "the log says why the publish of $health_flagged failed" \
    "Volume ${health_flagged//./\\.} on [^ ]+ is read-only: it is not published" \
    "$(lines_since "$refused" | grep -v ' detail ')"
  # An NFS publish withdraws the Samba share first, which unmounts the
  # volume: its filesystem is checked before the mount, and the export is
  # made on a writable volume (the repair docs/troubleshooting.md names).
  refused=$(log_mark)
  nk_serve "an NFS publish of $health_flagged after its Samba withdrawal" \
    "publish ${health_flagged%.*} ${health_flagged#*.} nfs --address 127.0.0.1"
  expect_match "the log says the filesystem of $health_flagged was checked before the mount" \
    "Checking the filesystem of volume ${health_flagged//./\\.} on " "$(lines_since "$refused")"
  expect_fails "$health_flagged is writable again once checked and mounted" \
    volume_read_only "/mnt/zorv/$health_flagged"
  expect_eq "the read-only $health_flagged is named once at level 75" 1 \
    "$(lines_since "$mark" | grep -cE "$regex")"
}

# volume_read_only PATH: a write on the filesystem mounted at PATH fails
# with "Read-only file system", as a client's would.
volume_read_only() {
  local probe=$1/.nkvm-write-probe error
  if error=$({ : >"$probe"; } 2>&1); then
    rm -f "$probe"
    return 1
  fi
  [[ $error == *"Read-only file system"* ]]
}
