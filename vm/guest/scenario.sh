#!/bin/bash
# The storage scenario on the virtual storage server: the module, run by the
# reference host, splits and publishes the data disks, and every step is
# checked by a real client (smbclient, the NFS client, iscsiadm) or by the
# system itself (parted, udev's links, testparm, exportfs, tgtadm, the mount
# table, the files). Boot 1 runs the publications and asks for a reboot;
# boot 2 checks what came back from fstab and pulls the disk in slot 5;
# boot 3 checks the server without it.
#
# Disks (see vm/run.sh): slot 1 root (virtio), slot 3 7 TiB (SCSI), slot 4
# 4 GiB (virtio), slot 5 2 GiB (SCSI).
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=vm/guest/lib.sh
. "$here/lib.sh"
# shellcheck source=vm/guest/clients.sh
. "$here/clients.sh"
boot=${NKVM_BOOT:-1}

boot_one() {
  prepare_workdir
  add_fixture_lines
  root_table >"$NKVM_STATE/root.table"

  section "start-up"
  nk_serve_start
  local xml
  xml=$(serve_status_xml)
  expect_eq "the root disk (slot 1) is not in the status" "" "$(status_disk "$xml" 1)"
  local slot size max
  for slot_size_max in 3:7168:2 4:4:1 5:2:1; do
    IFS=: read -r slot size max <<<"$slot_size_max"
    expect_eq "slot $slot listed with its device, size and limits" \
      "<Disk ID=\"$slot\" Name=\"$(slot_device "$slot")\" Size=\"$size\" MinVolumes=\"1\" MaxVolumes=\"$max\" Volumes=\"0\"/>" \
      "$(status_disk "$xml" "$slot")"
  done

  section "repartition slot 3 into two volumes"
  nk_serve "repartition 3 2" "repartition 3 2"
  udevadm settle
  local table
  table=$(parted -sm /dev/disk/by-slot/3 unit B print 2>&1)
  expect_match "parted: slot 3 has a GPT label" ':gpt:' "$table"
  expect_eq "parted: slot 3 has two partitions" "1 2" "$(grep -E '^[0-9]+:' <<<"$table" | cut -d: -f1 | xargs)"
  local size1 size2
  size1=$(grep -E '^1:' <<<"$table" | cut -d: -f4)
  size2=$(grep -E '^2:' <<<"$table" | cut -d: -f4)
  expect_eq "parted: the two volumes are of equal size" "$size1" "$size2"
  local disk3
  disk3=$(slot_device 3)
  expect_eq "slot links of 3.1 and 3.2" "${disk3}1 ${disk3}2" \
    "$(slot_device 3-part1) $(slot_device 3-part2)"
  xml=$(serve_status_xml)
  expect_match "status: slot 3 has two volumes" 'Volumes="2"' "$(status_disk "$xml" 3)"
  nk_serve "repartition 4 1" "repartition 4 1"
  nk_serve "repartition 5 1" "repartition 5 1"
  udevadm settle
  expect_eq "slot links of 4.1 and 5.1" "$(slot_device 4)1 $(slot_device 5)1" \
    "$(slot_device 4-part1) $(slot_device 5-part1)"

  section "3.1 as Samba"
  nk_serve "publish 3 1 samba" "publish 3 1 samba"
  expect_eq "testparm: [disk3.1] shares /mnt/zorv/3.1" /mnt/zorv/3.1 "$(share_param disk3.1 path)"
  expect_eq "3.1 is mounted from its partition" "${disk3}1 ext4" \
    "$(findmnt -n -o SOURCE,FSTYPE /mnt/zorv/3.1 | xargs)"
  expect_eq "3.1 carries the label /mnt/zorv/3.1" /mnt/zorv/3.1 \
    "$(blkid -s LABEL -o value /dev/disk/by-slot/3-part1)"
  expect_ok "fstab has the line of /mnt/zorv/3.1" fstab_has /mnt/zorv/3.1
  head -c 300000 /dev/urandom >"$NKVM_STATE/recording.bin"
  smb_roundtrip "3.1" disk3.1 "$NKVM_STATE/recording.bin"
  expect_ok "the file is on the volume" cmp "$NKVM_STATE/recording.bin" /mnt/zorv/3.1/recording.bin
  expect_fails "smbclient with a wrong password is refused" \
    smbclient //127.0.0.1/disk3.1 -U admin%wrong-password -c ls
  xml=$(serve_status_xml)
  expect_match "status: 3.1 is Samba at disk3.1 for admin" \
    'Location="disk3\.1" Type="1" UserName="admin"' "$(status_volume "$xml" 3 1)"
  nk_serve "oplocks of 3.1 off" "publish 3 1 samba --oplocks off"
  expect_eq "testparm: oplocks off on disk3.1" "No No" \
    "$(share_param disk3.1 oplocks) $(share_param disk3.1 'level2 oplocks')"
  xml=$(serve_status_xml)
  expect_match "status: 3.1 reports oplocks off" 'OplocksEnabled="0"' "$(status_volume "$xml" 3 1)"
  nk_serve "oplocks of 3.1 on" "publish 3 1 samba --oplocks on"
  expect_eq "testparm: oplocks on on disk3.1" "Yes Yes" \
    "$(share_param disk3.1 oplocks) $(share_param disk3.1 'level2 oplocks')"

  section "3.2 as NFS for 127.0.0.1"
  nk_serve "publish 3 2 nfs" "publish 3 2 nfs --address 127.0.0.1"
  expect_match "exportfs: /nfs3.2 exported to 127.0.0.1" '^/nfs3\.2[[:space:]]+127\.0\.0\.1\(' \
    "$(exportfs -v)"
  if expect_ok "mount -t nfs 127.0.0.1:/nfs3.2" nfs_mount /nfs3.2; then
    echo "written over NFS" >"$client/over-nfs.txt"
    sync
    umount "$client"
    expect_eq "the NFS-written file is on the volume's mount" "written over NFS" \
      "$(cat /mnt/zorv/3.2/over-nfs.txt 2>&1)"
  fi
  xml=$(serve_status_xml)
  expect_match "status: 3.2 is NFS at /nfs3.2 for 127.0.0.1" \
    'Location="/nfs3\.2" Type="4" AllowedAddress="127\.0\.0\.1"' "$(status_volume "$xml" 3 2)"

  section "4.1 as iSCSI for 127.0.0.1"
  nk_serve "publish 4 1 iscsi" "publish 4 1 iscsi --address 127.0.0.1"
  local iqn41
  iqn41=$(target_name 4 1)
  expect_match "tgtd serves the target of 4.1" '^iqn\.vozizoduvivod:disk4\.vol1\.' "$iqn41"
  expect_match "its backing store is the slot link" 'Backing store path: /dev/disk/by-slot/4-part1$' \
    "$(target_block "$iqn41")"
  iscsi_use "4.1" "$iqn41"
  xml=$(serve_status_xml)
  expect_match "status: 4.1 is iSCSI for 127.0.0.1" \
    "Location=\"$iqn41\" Type=\"2\" AllowedAddress=\"127\\.0\\.0\\.1\"" "$(status_volume "$xml" 4 1)"
  nk_serve "4.1 limited to 127.0.0.2" "publish 4 1 iscsi --address 127.0.0.2"
  expect_match "tgtd: the ACL of 4.1 is 127.0.0.2" '^[[:space:]]+127\.0\.0\.2$' "$(target_block "$iqn41")"
  iscsi_forget "$iqn41"
  iscsiadm -m discovery -t sendtargets -p 127.0.0.1 >/dev/null 2>&1
  iscsiadm -m node -o new -T "$iqn41" -p 127.0.0.1 >/dev/null 2>&1
  expect_fails "a login from 127.0.0.1, outside the ACL, is refused" \
    timeout 60 iscsiadm -m node -T "$iqn41" -p 127.0.0.1 --login
  iscsi_forget "$iqn41"
  nk_serve "4.1 for 127.0.0.1 again" "publish 4 1 iscsi --address 127.0.0.1"
  iscsi_use "4.1 again" "$iqn41"

  section "3.1 withdrawn from Samba, published again as NFS"
  nk_serve "publish 3 1 none" "publish 3 1 none"
  expect_eq "testparm: no [disk3.1] any more" "" "$(share_param disk3.1 path)"
  expect_fails "smbclient cannot reach disk3.1" smbclient //127.0.0.1/disk3.1 -U admin%qwpt7319 -c ls
  expect_fails "3.1 is unmounted" mounted /mnt/zorv/3.1
  expect_fails "fstab has no line of /mnt/zorv/3.1" fstab_has /mnt/zorv/3.1
  nk_serve "publish 3 1 nfs" "publish 3 1 nfs --address 127.0.0.1"
  if expect_ok "mount -t nfs 127.0.0.1:/nfs3.1" nfs_mount /nfs3.1; then
    expect_ok "the file written over Samba is still there (not formatted again)" \
      cmp "$NKVM_STATE/recording.bin" "$client/recording.bin"
    umount "$client"
  fi

  section "changed publications: NFS to none, Samba to iSCSI"
  nk_serve "publish 3 2 none" "publish 3 2 none"
  expect_fails "exportfs: /nfs3.2 is gone" exported /nfs3.2
  expect_fails "/nfs3.2 is unmounted" mounted /nfs3.2
  expect_fails "3.2 is unmounted" mounted /mnt/zorv/3.2
  expect_fails "fstab has no line of /nfs3.2" fstab_has /nfs3.2
  expect_fails "fstab has no line of /mnt/zorv/3.2" fstab_has /mnt/zorv/3.2
  expect_fails "an NFS client cannot mount /nfs3.2" nfs_mount /nfs3.2
  umount "$client" 2>/dev/null
  nk_serve "publish 3 2 samba" "publish 3 2 samba"
  expect_eq "testparm: [disk3.2] shares /mnt/zorv/3.2" /mnt/zorv/3.2 "$(share_param disk3.2 path)"
  nk_serve "publish 3 2 iscsi (from Samba)" "publish 3 2 iscsi --address 127.0.0.1"
  expect_eq "testparm: no [disk3.2] any more" "" "$(share_param disk3.2 path)"
  expect_fails "3.2 is unmounted after Samba to iSCSI" mounted /mnt/zorv/3.2
  expect_fails "fstab has no line of /mnt/zorv/3.2 after Samba to iSCSI" fstab_has /mnt/zorv/3.2
  local iqn32
  iqn32=$(target_name 3 2)
  expect_match "tgtd serves the target of 3.2" '^iqn\.vozizoduvivod:disk3\.vol2\.' "$iqn32"
  iscsi_use "3.2" "$iqn32"
  check_unmanaged_kept "after the publications"

  section "global Samba and tgt settings"
  xml=$(serve_status_xml)
  local samba_sets request
  samba_sets=$(grep -oE '<Samba>.*</Samba>' <<<"$xml" | sed -E 's#</?Samba>##g; s#<Set Name="server string" Value="[^"]*"/>##')
  request="<?xml version=\"1.0\"?><Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Global>"
  request+="<tgt><Set Name=\"MaxBurstLength\" Value=\"8388608\"/></tgt>"
  request+="<Samba>$samba_sets<Set Name=\"server string\" Value=\"nkvm test server\"/></Samba>"
  request+="</Global></NetworkStorage></Zorv>"
  local tgt_pid_before
  tgt_pid_before=$(systemctl show -p MainPID --value tgt)
  nk_serve "global settings sent" "$request"
  expect_eq "testparm: server string is set" "nkvm test server" "$(global_param 'server string')"
  expect_match "the running smbd announces it" 'IPC Service \(nkvm test server\)' \
    "$(smbclient -N -L 127.0.0.1 2>&1)"
  expect_match "the targets configuration holds MaxBurstLength 8388608" \
    'MaxBurstLength[[:space:]=]+8388608' "$(cat /etc/tgt/targets.conf /etc/tgt/conf.d/*.conf 2>/dev/null)"
  local tgt_pid_after
  tgt_pid_after=$(systemctl show -p MainPID --value tgt)
  expect_no_match "tgtd was restarted" "^$tgt_pid_before\$" "$tgt_pid_after"
  expect_match "the running target of 4.1 has MaxBurstLength 8388608" '^MaxBurstLength=8388608$' \
    "$(tgtadm --lld iscsi --mode target --op show --tid "$(target_tid 4 1)" 2>&1)"
  expect_eq "tgtd still serves 4.1 and 3.2" "$iqn41 $iqn32" "$(target_name 4 1) $(target_name 3 2)"
  nk_serve_stop

  section "defaults restored"
  if grep -q 'RestoreDefault="0"' "$NK_WORKDIR/networkstorage.xml"; then
    sed -i 's/RestoreDefault="0"/RestoreDefault="1"/' "$NK_WORKDIR/networkstorage.xml"
    pass "networkstorage.xml asks for the defaults"
  else
    fail "networkstorage.xml asks for the defaults" "expected: RestoreDefault=\"0\" in networkstorage.xml" \
      "saw: $(head -c 400 "$NK_WORKDIR/networkstorage.xml" 2>&1)"
  fi
  tgt_pid_before=$(systemctl show -p MainPID --value tgt)
  nk_serve_start
  xml=$(serve_status_xml)
  expect_no_match "testparm: server string is back to its default" '^nkvm test server$' \
    "$(global_param 'server string')"
  expect_no_match "the running smbd no longer announces it" 'nkvm test server' \
    "$(smbclient -N -L 127.0.0.1 2>&1)"
  expect_match "the targets configuration holds MaxBurstLength 16776192 again" \
    'MaxBurstLength[[:space:]=]+16776192' "$(cat /etc/tgt/targets.conf /etc/tgt/conf.d/*.conf 2>/dev/null)"
  expect_match "status: tgt MaxBurstLength is the default" '<Set Name="MaxBurstLength" Value="16776192"/>' "$xml"
  tgt_pid_after=$(systemctl show -p MainPID --value tgt)
  expect_no_match "tgtd was restarted for the defaults" "^$tgt_pid_before\$" "$tgt_pid_after"
  expect_match "the running target of 4.1 has MaxBurstLength 16776192" '^MaxBurstLength=16776192$' \
    "$(tgtadm --lld iscsi --mode target --op show --tid "$(target_tid 4 1)" 2>&1)"
  check_unmanaged_kept "after the global settings"

  section "stop and restart of the module"
  local before after
  before=$(serve_status_xml)
  nk_serve_stop
  nk_serve_start
  after=$(serve_status_xml)
  if ! expect_same_xml "the status after a restart equals the one before" "$before" "$after"; then
    echo "    smb.conf now:"
    sed 's/^/    | /' /etc/samba/smb.conf
  fi

  section "5.1 as Samba, then a reboot"
  nk_serve "publish 5 1 samba" "publish 5 1 samba"
  echo "kept across the reboot" >"$NKVM_STATE/marker.txt"
  smb_roundtrip "5.1" disk5.1 "$NKVM_STATE/marker.txt"
  serve_status_xml >"$NKVM_STATE/status.before-reboot"
  nk_serve_stop
  check_root_untouched "boot 1"
  return 100
}

boot_two() {
  section "after the reboot: publications back from fstab"
  for path in /mnt/zorv/3.1 /nfs3.1 /mnt/zorv/5.1; do
    expect_ok "$path is mounted again at boot" mounted "$path"
  done
  expect_fails "/mnt/zorv/3.2 (iSCSI) is not mounted" mounted /mnt/zorv/3.2
  expect_ok "exportfs: /nfs3.1 exported again" exported /nfs3.1
  if expect_ok "mount -t nfs 127.0.0.1:/nfs3.1 after the reboot" nfs_mount /nfs3.1; then
    expect_ok "the recording is still on 3.1" cmp "$NKVM_STATE/recording.bin" "$client/recording.bin"
    umount "$client"
  fi
  smb_roundtrip "5.1 after the reboot" disk5.1 "$NKVM_STATE/marker.txt"
  iscsi_use "4.1 after the reboot" "$(target_name 4 1)"
  iscsi_use "3.2 after the reboot" "$(target_name 3 2)"
  nk_serve_start
  # The kernel's names of the SCSI disks may change places from one boot to
  # the next (the slots are what stays): the documents are compared without
  # them, and each slot's name must be its link's device now.
  local after_reboot slot name
  after_reboot=$(serve_status_xml)
  expect_same_xml "the module's status equals the one before the reboot (device names aside)" \
    "$(without_device_names "$(cat "$NKVM_STATE/status.before-reboot")")" \
    "$(without_device_names "$after_reboot")"
  for slot in 3 4 5; do
    name=$(xml_attr "$(status_disk "$after_reboot" "$slot")" Name)
    expect_eq "status: slot $slot is $(readlink -f "/dev/disk/by-slot/$slot") now" \
      "$(readlink -f "/dev/disk/by-slot/$slot")" "$name"
  done
  nk_serve_stop
  check_root_untouched "boot 2"

  section "pulling the disk in slot 5"
  expect_match "the runner pulled slot 5" '^ok' "$(runner_request "pull 5")"
  if wait_for 60 test ! -e /dev/disk/by-slot/5; then
    pass "slot 5's link is gone"
  else
    fail "slot 5's link is gone" "saw: $(ls -l /dev/disk/by-slot/ 2>&1)"
  fi
  return 100
}

boot_three() {
  section "booted with the disk in slot 5 missing"
  expect_eq "systemd reached multi-user.target" active "$(systemctl is-active multi-user.target)"
  expect_eq "no emergency or rescue mode" "inactive inactive" \
    "$(systemctl is-active emergency.target) $(systemctl is-active rescue.target)"
  expect_eq "no slot 5 link" absent "$([[ -e /dev/disk/by-slot/5 ]] && echo present || echo absent)"
  expect_ok "/mnt/zorv/3.1 is mounted" mounted /mnt/zorv/3.1
  expect_ok "exportfs: /nfs3.1 exported" exported /nfs3.1
  nk_serve_start
  local xml
  xml=$(serve_status_xml)
  expect_eq "status: the disk in slot 5 is gone" "" "$(status_disk "$xml" 5)"
  expect_eq "status: no volume of slot 5" "" "$(xml_elements "$xml" Volume | grep 'Disk="5"')"
  expect_match "status: 3.1 is still NFS" 'Location="/nfs3\.1" Type="4"' "$(status_volume "$xml" 3 1)"
  expect_match "status: 3.2 is still iSCSI" 'Type="2"' "$(status_volume "$xml" 3 2)"
  expect_match "status: 4.1 is still iSCSI" 'Type="2"' "$(status_volume "$xml" 4 1)"
  nk_serve_stop
  check_root_untouched "boot 3"
}

case "$boot" in
  1) boot_one ;;
  2) boot_two ;;
  3) boot_three ;;
  *) echo "scenario: nothing to do at boot $boot" ;;
esac
status=$?
if ((status == 100)); then
  exit 100
fi
tally
