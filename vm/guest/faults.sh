#!/bin/bash
# Fault scenarios of the virtual storage server: what a recording server goes
# through. First power cuts (vm/run.sh kills qemu at a chosen line of the
# module's log, the guest's flushes being what reached the disks) at several
# points of a repartition, a Samba publish and an NFS publish: each following
# boot checks every system file with its validator, the module's start, and
# a retry of the request whose result a client uses, and then makes the next
# cut. Then, in the last boot: a disk pulled while the three clients use it,
# a new disk put into its slot and published again; a disk set offline.
#
# Disks (vm/test.sh --suite faults): slot 3 10 TiB SCSI (three volumes,
# pulled and replaced), slot 4 4 GiB virtio, slot 5 2 GiB SCSI (set
# offline), slot 6 13 TiB SCSI and slot 7 10 TiB virtio (power cuts). The
# root disk is an overlay that every boot of the run sees.
#
# NKVM_CUTS picks power cuts by number (for example "1 5 9"; default all);
# "ci" (vm/test.sh --suite faults-ci) picks the five that CI makes: one in a
# repartition, two in a Samba publish (during mkfs, in its last second) and
# two in an NFS publish (right after the bind mount, in its last second).
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=vm/guest/lib.sh
. "$here/lib.sh"
# shellcheck source=vm/guest/clients.sh
. "$here/clients.sh"
boot=${NKVM_BOOT:-1}
# A request that does not end within this time counts as hung.
NK_SERVE_LIMIT=300
step_file=$NKVM_RESULTS/faults.step
password=qwpt7319

# The power cuts: name | request | delay (s) | the line of the module's log
# (level 0, every program run) after which the power goes | what the retry
# must give. The delay comes after the line. Each repartition changes the
# number of volumes (to the same number the module keeps the partitions).
cuts=(
  "repartition, right after the disk label|repartition 6 4|0|run 'parted -sm [^ ]+ mkpart |partitions 6 4"
  "repartition, between two partitions|repartition 6 3|0|run 'scripts/rmfs.sh /dev/disk/by-slot/6-part2'|partitions 6 3"
  "repartition, at its end|repartition 6 4|0.3|repartitioning completed successfully|partitions 6 4"
  "Samba publish, during mkfs|publish 6 1 samba|1|run 'mkfs.ext4 |samba 6 1"
  "Samba publish, right after the mount|publish 6 2 samba|0|mounted successfully on 'LABEL=/mnt/zorv/6.2'|samba 6 2"
  "Samba publish, in the smb.conf rewrite|publish 6 3 samba|0|run 'scripts/nksmb.sh addsection disk6.3'|samba 6 3"
  "Samba publish, in its last second|publish 6 4 samba|0.3|changed ownership of samba share for disk mounted at '/mnt/zorv/6.4'|samba 6 4"
  "NFS publish, right after the bind mount|publish 7 1 nfs --address 127.0.0.1|0|Share '/nfs7.1' mounted successfully|nfs 7 1"
  "NFS publish, in the exports rewrite|publish 7 2 nfs --address 127.0.0.1|0|run 'scripts/nkexports.sh addentry /nfs7.2 |nfs 7 2"
  "NFS publish, in its last second|publish 7 3 nfs --address 127.0.0.1|0.3|NFS share '/nfs7.3' added successfully|nfs 7 3"
)

# The cuts of NKVM_CUTS=ci. Each retry leaves what the next cut's request
# needs: slot 6 in 4 volumes, slot 7 in 3.
ci_cuts="1 4 7 8 10"
cut_chosen() {
  local chosen=${NKVM_CUTS:-all}
  [[ $chosen == ci ]] && chosen=$ci_cuts
  [[ $chosen == all ]] && return 0
  [[ " $chosen " == *" $(($1 + 1)) "* ]]
}

# A disk that comes or goes must be seen within this time (s).
notice_limit=15

slot_disk_status() { status_disk "$(serve_status_quiet)" "$1"; }

# gone_disk_listed SLOT COUNT: the status lists the slot of a disk that has
# left it without device or size, and its COUNT volumes without device, size,
# location or publication.
gone_disk_listed() {
  local slot=$1 count=$2 xml disk element volume expected='' seen=''
  xml=$(serve_status_quiet)
  disk=$(status_disk "$xml" "$slot")
  expect_eq "status: slot $slot stays listed while its disk is gone, without device or size" \
    "Name='' Size=0 Volumes=$count" \
    "Name='$(xml_attr "$disk" Name)' Size=$(xml_attr "$disk" Size) Volumes=$(xml_attr "$disk" Volumes)"
  for ((volume = 1; volume <= count; volume++)); do
    element=$(status_volume "$xml" "$slot" "$volume")
    expected+="$slot.$volume Name='' SizeGB=0 Location='' Type=0;"
    seen+="$slot.$volume Name='$(xml_attr "$element" Name)' SizeGB=$(xml_attr "$element" SizeGB)"
    seen+=" Location='$(xml_attr "$element" Location)' Type=$(xml_attr "$element" Type);"
  done
  expect_eq "status: the volumes of slot $slot show no device, size or publication" \
    "${expected//;/$'\n'}" "${seen//;/$'\n'}"
}

# requests_on_gone_disk SLOT DEVICE: publishing a volume of a disk that has
# left its slot fails at once with the first step's status, naming the disk.
requests_on_gone_disk() {
  local slot=$1 device=$2 volume kind code request mark
  local -a cases=("1 samba -10" "2 nfs -19" "3 iscsi -13")
  local item
  for item in "${cases[@]}"; do
    read -r volume kind code <<<"$item"
    request="publish $slot $volume $kind"
    [[ $kind == samba ]] || request+=" --address 127.0.0.1"
    mark=$(log_mark)
    nk_serve_send "$request"
    expect_eq "$request while the disk is gone: the module's failure (nkhost exit 1)" 1 "$NK_SERVE_CODE"
    expect_match "$request while the disk is gone: status $code" \
      "volume $slot\\.$volume failed with status $code" "$NK_OUTPUT"
    expect_match "$request while the disk is gone: the log names the disk that left" \
      "Volume $volume of slot $slot is not configured: its disk $device has left the slot" \
      "$(tail -n +"$((mark + 1))" "$NK_LOG")"
  done
}
listed_slots() { xml_elements "$1" Disk | sed -nE 's/.* ID="([0-9]+)".*/\1/p' | xargs; }

# Nothing of the module's publications of a slot is left anywhere: shares,
# exports, targets, mounts and fstab lines.
nothing_left_of_slot() {
  local slot=$1 when=$2
  expect_eq "$when: testparm: no share disk$slot.*" "" \
    "$(testparm -s 2>/dev/null | grep -iE "^\[disk$slot\.[0-9]+\]")"
  expect_eq "$when: exportfs: no /nfs$slot.*" "" "$(exportfs -v | grep -E "^/nfs$slot\.[0-9]+")"
  expect_eq "$when: tgtd serves no target of disk $slot" "" \
    "$(tgtadm --lld iscsi --mode target --op show | grep -E "^Target [0-9]+: iqn\.vozizoduvivod:disk$slot\.vol")"
  expect_eq "$when: the targets configuration has no target of disk $slot" "" \
    "$(cat /etc/tgt/targets.conf /etc/tgt/conf.d/*.conf 2>/dev/null | grep -E "^[[:space:]]*<target iqn\.vozizoduvivod:disk$slot\.vol")"
  expect_eq "$when: nothing mounted on /mnt/zorv/$slot.* or /nfs$slot.*" "" \
    "$(awk -v s="$slot" '$2 ~ "^/mnt/zorv/" s "\\.[0-9]+$" || $2 ~ "^/nfs" s "\\.[0-9]+$"' /proc/mounts)"
  expect_eq "$when: fstab has no line of /mnt/zorv/$slot.* or /nfs$slot.*" "" \
    "$(awk -v s="$slot" '$1 !~ /^#/ && ($2 ~ "^/mnt/zorv/" s "\\.[0-9]+$" || $2 ~ "^/nfs" s "\\.[0-9]+$")' /etc/fstab)"
}

# use_in_loop KIND COMMAND...: runs COMMAND every half second until
# $NKVM_STATE/users.stop appears, counting its successful rounds in use.KIND.
use_in_loop() {
  local kind=$1
  shift
  while [[ ! -e $NKVM_STATE/users.stop ]]; do
    timeout 30 "$@" >/dev/null 2>&1 && echo ok >>"$NKVM_STATE/use.$kind"
    sleep 0.5
  done
}

# The three clients at work on slot 3: smbclient on 3.1, the NFS client on
# 3.2 and the iSCSI initiator on 3.3 (its LUN), each writing in a loop.
users=()
start_users() {
  local lun=$1
  rm -f "$NKVM_STATE"/users.* "$NKVM_STATE"/use.*
  head -c 262144 /dev/urandom >"$NKVM_STATE/use.bin"
  use_in_loop smb smbclient //127.0.0.1/disk3.1 -U "admin%$password" -c "put $NKVM_STATE/use.bin use.bin" &
  users+=("$!")
  use_in_loop nfs dd if="$NKVM_STATE/use.bin" of="$client/use.bin" bs=64k conv=fsync status=none &
  users+=("$!")
  use_in_loop iscsi dd if="$NKVM_STATE/use.bin" of="$lun" bs=64k oflag=direct status=none &
  users+=("$!")
  local kind
  for kind in smb nfs iscsi; do
    if wait_for 60 test -s "$NKVM_STATE/use.$kind"; then
      pass "the $kind client uses slot 3"
    else
      fail "the $kind client uses slot 3" "saw no successful write in 60 s"
    fi
  done
}

stop_users() {
  touch "$NKVM_STATE/users.stop"
  local user
  for user in "${users[@]}"; do
    wait "$user"
  done
  users=()
}

pulled_under_use() {
  section "slot 3 published three ways, in use by the three clients"
  nk_serve "repartition 3 3" "repartition 3 3"
  nk_serve "repartition 4 1" "repartition 4 1"
  udevadm settle
  nk_serve "publish 3 1 samba" "publish 3 1 samba"
  nk_serve "publish 3 2 nfs" "publish 3 2 nfs --address 127.0.0.1"
  nk_serve "publish 3 3 iscsi" "publish 3 3 iscsi --address 127.0.0.1"
  nk_serve "publish 4 1 samba" "publish 4 1 samba"
  local old iqn lun
  old=$(slot_device 3)
  iqn=$(target_name 3 3)
  iscsi_forget "$iqn"
  iscsiadm -m discovery -t sendtargets -p 127.0.0.1 >/dev/null 2>&1
  expect_match "the initiator logs in to the target of 3.3" successful \
    "$(iscsiadm -m node -T "$iqn" -p 127.0.0.1 --login 2>&1)"
  lun=/dev/disk/by-path/ip-127.0.0.1:3260-iscsi-$iqn-lun-1
  udevadm settle
  wait_for 30 test -b "$lun"
  expect_ok "mount -t nfs 127.0.0.1:/nfs3.2" nfs_mount /nfs3.2
  start_users "$lun"

  section "slot 3 pulled while in use"
  local mark
  mark=$(log_mark)
  expect_match "the runner pulls slot 3" '^ok' "$(runner_request "pull 3")"
  if wait_for 60 test ! -e /dev/disk/by-slot/3; then
    pass "slot 3's link is gone"
  else
    fail "slot 3's link is gone" "saw: $(ls -l /dev/disk/by-slot/ 2>&1)"
  fi
  # The host asks for the status every 5 s; the module notices by itself,
  # from the change of the slot links, within a few seconds.
  local seen=0 answered=0 asked=0 round
  for round in $(seq 1 "$notice_limit"); do
    if ((round % 5 == 1)); then
      asked=$((asked + 1))
      serve_status_quiet >/dev/null && answered=$((answered + 1))
    fi
    if [[ -n $(serious_lines_naming "$mark" 3 "$old") ]]; then
      seen=1
      break
    fi
    sleep 1
  done
  expect_eq "the module answers every status request while slot 3 is gone" "$asked" "$answered"
  if ((seen)); then
    pass "the pull is logged at level 75 with slot 3 and $old within $notice_limit s"
  else
    fail "the pull is logged at level 75 with slot 3 and $old within $notice_limit s" \
      "saw these lines since the pull:" "$(tail -n +"$((mark + 1))" "$NK_LOG" | grep -v ' detail ' | tail -n 15)"
  fi
  gone_disk_listed 3 3
  requests_on_gone_disk 3 "$old"
  smb_roundtrip "4.1 while slot 3 is gone" disk4.1 "$NKVM_STATE/use.bin"
  stop_users
  umount -f -l "$client" 2>/dev/null
  timeout 120 iscsiadm -m node -T "$iqn" -p 127.0.0.1 --logout >/dev/null 2>&1
  iscsiadm -m node -o delete -T "$iqn" >/dev/null 2>&1
  # One more request that refreshes: the pull must not be logged again.
  nk_serve "oplocks of 4.1 off" "publish 4 1 samba --oplocks off"
  expect_eq "the pull is logged once at level 75 (slot 3, $old)" 1 \
    "$(serious_lines_naming "$mark" 3 "$old" | wc -l)"

  section "a new disk in slot 3"
  expect_match "the runner puts a new disk into slot 3" '^ok' "$(runner_request "plug 3 scsi 10T")"
  if wait_for 60 test -e /dev/disk/by-slot/3; then
    pass "slot 3's link is back"
  else
    fail "slot 3's link is back" "saw: $(ls -l /dev/disk/by-slot/ 2>&1)"
  fi
  udevadm settle
  local new disk='' started=$SECONDS
  new=$(slot_device 3)
  while :; do
    disk=$(slot_disk_status 3)
    [[ $disk == *" Name=\"$new\" "*' Volumes="0"'* ]] && break
    ((SECONDS - started < notice_limit)) || break
    sleep 1
  done
  expect_match "status: the new disk $new shows in slot 3 within $notice_limit s, without volumes" \
    " Name=\"$new\" .* Volumes=\"0\"" "$disk"
  expect_match "the module tells the new disk in slot 3 from the one that left" \
    "Disk $new in slot 3 is another disk than the one that left it" "$(tail -n +"$((mark + 1))" "$NK_LOG")"
  nk_serve "repartition the new disk of slot 3" "repartition 3 3"
  udevadm settle
  nothing_left_of_slot 3 "the new disk repartitioned"
  nk_serve "publish 3 1 samba on the new disk" "publish 3 1 samba"
  mounted_from "3.1 is mounted from the new disk" /mnt/zorv/3.1 "$(slot_device 3-part1)"
  smb_roundtrip "3.1 on the new disk" disk3.1 "$NKVM_STATE/use.bin"
  nk_serve "publish 3 2 nfs on the new disk" "publish 3 2 nfs --address 127.0.0.1"
  mounted_from "3.2 is mounted from the new disk" /mnt/zorv/3.2 "$(slot_device 3-part2)"
  nfs_roundtrip "3.2 on the new disk" 3 2
  nk_serve "publish 3 3 iscsi on the new disk" "publish 3 3 iscsi --address 127.0.0.1"
  iscsi_use "3.3 on the new disk" "$(target_name 3 3)"
  lun_on_device "3.3 on the new disk: the pattern is on the new disk's partition" "$(slot_device 3-part3)"
  expect_match "status: slot 3 is the new disk with three volumes" \
    " Name=\"$new\" .* Volumes=\"3\"" "$(slot_disk_status 3)"
}

offline_disk() {
  section "slot 5 set offline"
  nk_serve "repartition 5 1" "repartition 5 1"
  udevadm settle
  nk_serve "publish 5 1 samba" "publish 5 1 samba"
  smb_roundtrip "5.1" disk5.1 "$NKVM_STATE/use.bin"
  nk_serve "publish 5 1 none" "publish 5 1 none"
  local device name mark
  device=$(slot_device 5)
  name=${device#/dev/}
  echo offline >"/sys/block/$name/device/state"
  sync
  echo 3 >/proc/sys/vm/drop_caches
  expect_eq "the kernel has $device offline" offline "$(cat "/sys/block/$name/device/state")"
  mark=$(log_mark)
  nk_serve_send "publish 5 1 samba"
  expect_eq "a Samba publish on the offline disk ends with the module's failure (nkhost exit 1)" 1 "$NK_SERVE_CODE"
  nk_serve_send "publish 5 1 nfs --address 127.0.0.1"
  expect_eq "an NFS publish on the offline disk ends with the module's failure (nkhost exit 1)" 1 "$NK_SERVE_CODE"
  local log
  log=$(tail -n +"$((mark + 1))" "$NK_LOG")
  expect_eq "no 'mounted successfully' for 5.1 while its disk is offline" "" \
    "$(grep -E "mounted successfully.*/mnt/zorv/5\.1|/mnt/zorv/5\.1.*mounted successfully" <<<"$log")"
  expect_fails "/mnt/zorv/5.1 is not mounted" mounted /mnt/zorv/5.1
  expect_eq "testparm: no [disk5.1]" "" "$(share_param disk5.1 path)"
  expect_fails "exportfs: /nfs5.1 is not exported" exported /nfs5.1
  expect_eq "the offline disk is logged once at level 75 (slot 5, $device)" 1 \
    "$(serious_lines_naming "$mark" 5 "$device" | wc -l)"
  echo running >"/sys/block/$name/device/state"
  mark=$(log_mark)
  nk_serve "publish 5 1 samba once the disk is back" "publish 5 1 samba"
  smb_roundtrip "5.1 once its disk is back" disk5.1 "$NKVM_STATE/use.bin"
  expect_eq "the disk's recovery is logged once at level 25 (slot 5, $device)" 1 \
    "$(lines_naming progress "$mark" 5 "$device" | grep -c 'works again')"
}

# log_has_since MARK REGEX, wait_for_line SECONDS MARK REGEX: a line of the module's log after line MARK
# matches REGEX (extended) within SECONDS.
log_has_since() { tail -n +"$(($1 + 1))" "$NK_LOG" | grep -Eq -- "$2"; }
wait_for_line() { wait_for "$1" log_has_since "$2" "$3"; }

same_disk_back() {
  section "slot 5 pulled and put back"
  local old new mark
  old=$(slot_device 5)
  # What Samba wrote is on the disk before it leaves, as it would be on a
  # recording server some time after the recording.
  sync
  mark=$(log_mark)
  expect_match "the runner pulls slot 5" '^ok' "$(runner_request "pull 5")"
  if wait_for_line "$notice_limit" "$mark" "Disk $old has left slot 5"; then
    pass "the pull of slot 5 is logged within $notice_limit s"
  else
    fail "the pull of slot 5 is logged within $notice_limit s" \
      "saw: $(tail -n +"$((mark + 1))" "$NK_LOG" | grep -v ' detail ' | tail -n 10)"
  fi
  gone_disk_listed 5 1
  mark=$(log_mark)
  expect_match "the runner puts the same disk back into slot 5" '^ok' "$(runner_request "replug 5")"
  if wait_for 60 test -e /dev/disk/by-slot/5-part1; then
    pass "slot 5's links are back"
  else
    fail "slot 5's links are back" "saw: $(ls -l /dev/disk/by-slot/ 2>&1)"
  fi
  udevadm settle
  new=$(slot_device 5)
  if wait_for_line "$notice_limit" "$mark" \
    "Disk $new in slot 5 is the disk that left it: its publications resume"; then
    pass "the module knows the disk back in slot 5 within $notice_limit s"
  else
    fail "the module knows the disk back in slot 5 within $notice_limit s" \
      "saw: $(tail -n +"$((mark + 1))" "$NK_LOG" | grep -v ' detail ' | tail -n 10)"
  fi
  # The status request waits until the module is idle: the publication made
  # again is done then.
  local volume
  volume=$(status_volume "$(serve_status_quiet)" 5 1)
  expect_match "status: 5.1 is Samba again, on $new" "Name=\"$(slot_device 5-part1)\" .* Type=\"1\"" \
    "$volume"
  mounted_from "5.1 is mounted from the disk back in slot 5" /mnt/zorv/5.1 "$(slot_device 5-part1)"
  expect_ok "5.1 still holds the file written before the pull" cmp /mnt/zorv/5.1/use.bin "$NKVM_STATE/use.bin"
  smb_roundtrip "5.1 on the disk back in its slot" disk5.1 "$NKVM_STATE/recording.bin"
}

# What the retry of a cut request must give, checked by the client.
check_result() {
  local name=$1 kind=$2 slot=$3 count=$4
  udevadm settle
  case "$kind" in
    partitions)
      local table sizes
      table=$(parted -sm "/dev/disk/by-slot/$slot" unit B print 2>&1)
      expect_eq "$name: parted shows $count partitions" "$(seq -s ' ' 1 "$count")" \
        "$(grep -E '^[0-9]+:' <<<"$table" | cut -d: -f1 | xargs)"
      sizes=$(grep -E '^[0-9]+:' <<<"$table" | cut -d: -f4 | sort -u | wc -l)
      expect_eq "$name: the partitions are of equal size" 1 "$sizes"
      expect_eq "$name: the slot links of the partitions" "$count" \
        "$(find /dev/disk/by-slot -name "$slot-part*" | wc -l)"
      expect_match "$name: status: slot $slot has $count volumes" "Volumes=\"$count\"" \
        "$(status_disk "$(status_xml)" "$slot")"
      ;;
    samba)
      local volume=$count
      expect_eq "$name: testparm: [disk$slot.$volume] shares /mnt/zorv/$slot.$volume" \
        "/mnt/zorv/$slot.$volume" "$(share_param "disk$slot.$volume" path)"
      mounted_from "$name: $slot.$volume is mounted from its partition" "/mnt/zorv/$slot.$volume" \
        "$(slot_device "$slot-part$volume")"
      smb_roundtrip "$name" "disk$slot.$volume" "$NKVM_STATE/recording.bin"
      ;;
    nfs)
      local volume=$count
      expect_match "$name: exportfs: /nfs$slot.$volume exported to 127.0.0.1" \
        "^/nfs$slot\\.${volume}[[:space:]]+127\\.0\\.0\\.1\\(" "$(exportfs -v)"
      nfs_roundtrip "$name" "$slot" "$volume"
      ;;
  esac
}

# After the boot that follows cut I (or in the same boot when it did not
# come): the system files, the module's start, the retry and its client.
after_cut() {
  local name request delay regex check
  IFS='|' read -r name request delay regex check <<<"${cuts[$1]}"
  section "after power cut $(($1 + 1)): $name"
  if [[ -f $NKVM_RESULTS/runner.cut ]]; then
    echo "the power went after: $(cat "$NKVM_RESULTS/runner.cut")"
    rm -f "$NKVM_RESULTS/runner.cut"
  fi
  expect_eq "systemd reached multi-user.target" active "$(systemctl is-active multi-user.target)"
  expect_eq "no emergency or rescue mode" "inactive inactive" \
    "$(systemctl is-active emergency.target) $(systemctl is-active rescue.target)"
  check_system_files "after cut $(($1 + 1))"
  expect_eq "the module starts and lists slots 3 to 7" "3 4 5 6 7" "$(listed_slots "$(status_xml)")"
  # shellcheck disable=SC2086 # the request's words
  nk_step "retry: $request" $request
  # shellcheck disable=SC2086 # kind, slot, volume or count
  check_result "after cut $(($1 + 1)) and the retry" $check
}

# Cut I: armed, then the request, which the power cut ends.
make_cut() {
  local name request delay regex check answer
  IFS='|' read -r name request delay regex check <<<"${cuts[$1]}"
  section "power cut $(($1 + 1)) of ${#cuts[@]}: $name"
  echo "$1" >"$step_file"
  rm -f "$NKVM_RESULTS/runner.cut"
  sync
  answer=$(runner_request "cut module.log $delay $regex")
  if [[ $answer != armed* ]]; then
    fail "power cut armed: $name" "saw: $answer"
    return
  fi
  # (Not the line itself: this one would match it.)
  echo "+ nkhost $request (a power cut is armed)" >>"$NK_LOG"
  local status
  # shellcheck disable=SC2086 # the request's words
  NK_LOG_LEVEL=0 nk $request >"$NKVM_STATE/cut.out" 2>&1
  status=$?
  # Still running: the line did not come, or the cut is late.
  sleep "$delay"
  sleep 5
  runner_request uncut >/dev/null
  fail "power cut during: $name" "the request ended with exit $status before the line: $regex" \
    "$(tail -n 5 "$NKVM_STATE/cut.out")"
  after_cut "$1"
}

cuts_from() {
  local i
  for ((i = $1; i < ${#cuts[@]}; i++)); do
    cut_chosen "$i" && make_cut "$i"
  done
}

prepare_workdir
if ((boot == 1)); then
  add_fixture_lines
  head -c 300000 /dev/urandom >"$NKVM_STATE/recording.bin"
  root_table >"$NKVM_STATE/root.table"
  sync
  section "start-up"
  expect_eq "the module lists slots 3 to 7" "3 4 5 6 7" "$(listed_slots "$(status_xml)")"
  nk_step "repartition 7 3 (for the NFS cuts)" repartition 7 3
  cuts_from 0
else
  pending=$(cat "$step_file" 2>/dev/null)
  if [[ $pending =~ ^[0-9]+$ ]] && ((pending < ${#cuts[@]})); then
    if [[ -f $NKVM_RESULTS/runner.cut ]]; then
      pass "power cut during: ${cuts[$pending]%%|*}"
    else
      fail "power cut during: ${cuts[$pending]%%|*}" "saw a boot without a power cut"
    fi
    after_cut "$pending"
    cuts_from $((pending + 1))
  else
    fail "boot $boot knows its step" "saw: '$pending' in $step_file"
  fi
fi
# Every power cut made: the disks' own faults, in one module session.
nk_serve_start
pulled_under_use
offline_disk
same_disk_back
nk_serve_stop
section "end"
check_system_files "at the end"
check_root_untouched "boot $boot"
tally
