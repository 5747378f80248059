#!/bin/bash
# The administrator's state on the virtual storage server: what a server holds
# that the module did not write, and requests that meet it. Boot 1: two slot
# disks taken by the system (a filesystem mounted at /srv, active swap) are
# never listed and their repartition is refused with nothing run; an NFS
# volume published, a file written through NFS, the volume published again
# for another client list; two volumes hurt for the health checks
# (guest/health.sh), then a reboot. Boot 2: the volume's data is what NFS
# serves after the reboot; the system disks, mounted and swapped on at boot,
# are still not listed; a site smb.conf with [Global] and two include lines
# goes through two Samba publishes; an iSCSI publish of a volume that the
# administrator mounted by hand is refused and leaves its filesystem intact;
# the disks' health and the hurt volumes.
#
# Disks (vm/test.sh --suite realstate): slot 3 7 TiB (SCSI), slot 4 4 GiB
# (virtio), slot 5 2 GiB (SCSI), slot 6 4 GiB (SATA), slot 7 2 GiB (virtio),
# slot 8 4 GiB (virtio, /srv), slot 9 4 GiB (SCSI, swap).
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=vm/guest/lib.sh
. "$here/lib.sh"
# shellcheck source=vm/guest/clients.sh
. "$here/clients.sh"
# shellcheck source=vm/guest/health.sh
. "$here/health.sh"
boot=${NKVM_BOOT:-1}
kept_text="recorded over NFS before the reboot"
srv_slot=8
swap_slot=9
data_slots="3 4 5 6 7"
site_text="the site's own data on /srv"

# The system's own use of two slot disks, as an installer or an
# administrator leaves it: two GPT partitions each (so that a repartition
# into one volume is a change; the disks are large enough to take one), on
# the first an ext4 filesystem mounted at /srv and swap, both in fstab.
system_disks_set_up() {
  section "system disks: /srv on slot $srv_slot, swap on slot $swap_slot"
  local srv=/dev/disk/by-slot/$srv_slot swap=/dev/disk/by-slot/$swap_slot
  parted -s "$srv" mklabel gpt mkpart srv ext4 1MiB 50% mkpart spare ext4 50% 100%
  parted -s "$swap" mklabel gpt mkpart swap linux-swap 1MiB 50% mkpart spare 50% 100%
  udevadm settle
  mkfs.ext4 -q -F -L site-srv "$srv-part1"
  mkswap -q -L site-swap "$swap-part1" >/dev/null
  printf 'LABEL=site-srv\t/srv\text4\tdefaults,nofail\t0\t2\n' >>/etc/fstab
  printf 'LABEL=site-swap\tnone\tswap\tsw,nofail\t0\t0\n' >>/etc/fstab
  mount /srv
  swapon -L site-swap
  echo "$site_text" >/srv/site-data.txt
  sync
  system_disks_table >"$NKVM_STATE/system-disks.table"
  system_disks_in_use "set up"
}

# The partition tables and filesystem identities of the two system disks
# (without the kernel's names, which may change places at a boot).
system_disks_table() {
  local slot
  for slot in "$srv_slot" "$swap_slot"; do
    parted -sm "/dev/disk/by-slot/$slot" unit B print 2>&1 | sed -E "s#^/dev/[^:]*:#slot $slot:#"
    blkid -o export "/dev/disk/by-slot/$slot-part1" 2>&1 | grep -E '^(UUID|LABEL|TYPE|PARTUUID)='
  done
}

# system_disks_in_use WHEN: /srv is mounted from slot 8 with the site's file,
# slot 9's partition is active swap, and neither disk has changed.
system_disks_in_use() {
  local when=$1
  mounted_from "$when: /srv is mounted from slot $srv_slot" /srv "$(slot_device "$srv_slot-part1")"
  expect_eq "$when: the site's file on /srv" "$site_text" "$(cat /srv/site-data.txt 2>&1)"
  expect_eq "$when: slot $swap_slot's partition is active swap" "$(slot_device "$swap_slot-part1")" \
    "$(swapon --show=NAME --noheadings 2>&1 | xargs)"
  expect_eq "$when: the system disks' partitions and filesystems are untouched" \
    "$(cat "$NKVM_STATE/system-disks.table")" "$(system_disks_table)"
}

# A repartition of a system disk, by a module of its own that logs every
# program it runs: refused, and nothing run on the disk. No module session
# may run meanwhile.
system_disks_refused() {
  local slot what mark status device written
  for slot in "$srv_slot" "$swap_slot"; do
    what=/srv
    ((slot == swap_slot)) && what=swap
    section "repartition of slot $slot ($what)"
    device=$(slot_device "$slot")
    mark=$(log_mark)
    echo "+ nkhost repartition $slot 1 (every program logged)" >>"$NK_LOG"
    timeout 180 "$NK_HOST" --module "$NK_MODULE" --workdir "$NK_WORKDIR" \
      --log-file "$NK_LOG" --log-level 0 --timeout 120 repartition "$slot" 1 >"$NKVM_STATE/refused.out" 2>&1
    status=$?
    expect_eq "repartition $slot 1 ($what) is refused (nkhost exit 1)" 1 "$status"
    expect_match "repartition $slot 1: the log says that $what uses the disk" \
      "^[-0-9]+ [0-9:.]+ (failure|serious) +module .*slot $slot([^0-9].*)?$what" "$(lines_since "$mark")"
    written=$(lines_since "$mark" | grep -E "run '(parted|mkfs[.a-z0-9]*|mkswap|wipefs|e2fsck|tune2fs|swapoff|umount|scripts/rmfs\.sh|scripts/nkmount\.sh)( [^']*)?'" |
      grep -E "(/dev/disk/by-slot/$slot([^0-9]|\$)|$device([^0-9a-z]|\$)| /srv[ /'])")
    expect_eq "repartition $slot 1 ($what): nothing run on the disk" "" "$written"
  done
  system_disks_in_use "after the refused repartitions"
}

# system_disks_unlisted WHEN: the module's status lists the data disks only.
system_disks_unlisted() {
  expect_eq "$1: the module lists slots $data_slots, not the system disks $srv_slot and $swap_slot" \
    "$data_slots" "$(listed_slots "$(serve_status_xml)")"
}

# system_disks_logged_once MARK: since MARK (one module session), each system
# disk is named once at level 50, with what uses it.
system_disks_logged_once() {
  local lines
  lines=$(lines_since "$1" | grep -E '^[-0-9]+ [0-9:.]+ failure +module ')
  expect_eq "slot $srv_slot is named once at level 50, with /srv" 1 \
    "$(grep -E "slot $srv_slot([^0-9]|\$)" <<<"$lines" | grep -c '/srv')"
  expect_eq "slot $swap_slot is named once at level 50, with its swap" 1 \
    "$(grep -E "slot $swap_slot([^0-9]|\$)" <<<"$lines" | grep -ci 'swap')"
}

boot_one() {
  prepare_workdir
  system_disks_set_up
  add_fixture_lines
  system_disks_refused
  local session
  session=$(log_mark)
  nk_serve_start
  system_disks_unlisted "boot 1"
  section "4.1 as NFS, then published again for another client list"
  nk_serve "repartition 4 1" "repartition 4 1"
  udevadm settle
  nk_serve "publish 4 1 nfs for 127.0.0.1" "publish 4 1 nfs --address 127.0.0.1"
  if expect_ok "mount -t nfs 127.0.0.1:/nfs4.1" nfs_mount /nfs4.1; then
    echo "$kept_text" >"$client/kept.txt"
    sync
    umount "$client"
  fi
  expect_eq "the file is on the volume" "$kept_text" "$(cat /mnt/zorv/4.1/kept.txt 2>&1)"
  nk_serve "publish 4 1 nfs for 127.0.0.1 and 127.0.0.2" "publish 4 1 nfs --address 127.0.0.1,127.0.0.2"
  expect_match "exportfs: /nfs4.1 exported to 127.0.0.2 as well" \
    '^/nfs4\.1[[:space:]]+127\.0\.0\.2\(' "$(exportfs -v)"
  expect_ok "fstab still has the line of /mnt/zorv/4.1" fstab_has /mnt/zorv/4.1
  expect_ok "fstab still has the bind line of /nfs4.1" fstab_has /nfs4.1
  check_system_files "after the new client list"
  if expect_ok "mount -t nfs 127.0.0.1:/nfs4.1 again" nfs_mount /nfs4.1; then
    expect_eq "the NFS client reads the file back" "$kept_text" "$(cat "$client/kept.txt" 2>&1)"
    umount "$client"
  fi
  health_before_reboot
  nk_serve_stop
  system_disks_logged_once "$session"
  system_disks_in_use "end of boot 1"
  health_hurt_filesystems
  return 100
}

# The site's smb.conf: [Global] in the administrator's spelling.
write_site_smb_conf() {
  cat >/etc/samba/smb.conf <<'EOF'
# Samba configuration written by the site's administrator.
[Global]
   workgroup = WORKGROUP
   server role = standalone server
   map to guest = bad user
   usershare allow guests = yes

# site share, not managed by the storage module
[public]
   comment = Site files
   path = /srv/public
   read only = yes
EOF
  cp /etc/samba/smb.conf "$NKVM_STATE/smb.conf.orig"
}

# Two include lines among the global section's parameters: one right after
# its header, one after its next line.
add_include_lines() {
  printf '   load printers = no\n' >/etc/samba/site-a.conf
  printf '   disable spoolss = yes\n' >/etc/samba/site-b.conf
  awk '/^[[:space:]]*\[/ { s = tolower($0); gsub(/[[:space:]\[\]]/, "", s); on = (s == "global" && !done) }
       { print }
       on && n == 1 { print "   include = /etc/samba/site-b.conf"; n++; done = 1 }
       on && n == 0 { print "   include = /etc/samba/site-a.conf"; n++ }' \
    /etc/samba/smb.conf >/etc/samba/smb.conf.site
  mv /etc/samba/smb.conf.site /etc/samba/smb.conf
  cp /etc/samba/smb.conf "$NKVM_STATE/smb.conf.orig"
}

global_sections() { grep -ciE '^[[:space:]]*\[[[:space:]]*global[[:space:]]*\][[:space:]]*$' /etc/samba/smb.conf; }

# The lines of smb.conf's global section, whatever its spelling.
global_section() {
  awk '/^[[:space:]]*\[/ { s = tolower($0); gsub(/[[:space:]\[\]]/, "", s); on = (s == "global") } on' \
    /etc/samba/smb.conf
}

boot_two() {
  prepare_workdir
  section "after the reboot: the NFS volume published twice"
  expect_ok "/mnt/zorv/4.1 is mounted at boot" mounted /mnt/zorv/4.1
  if expect_ok "/nfs4.1 is mounted at boot" mounted /nfs4.1; then
    mounted_from "/nfs4.1 is volume 4.1 (not the root disk's directory)" /nfs4.1 "$(slot_device 4-part1)"
  fi
  if expect_ok "mount -t nfs 127.0.0.1:/nfs4.1 after the reboot" nfs_mount /nfs4.1; then
    expect_eq "the NFS client reads the file written before the reboot" "$kept_text" \
      "$(cat "$client/kept.txt" 2>&1)"
    umount "$client"
  fi

  system_disks_in_use "after the reboot"
  health_status_table

  section "a site smb.conf with [Global]"
  write_site_smb_conf
  expect_ok "testparm -s accepts the site's smb.conf" testparm -s
  systemctl reload smbd
  nk_serve_start
  system_disks_unlisted "boot 2"
  nk_serve "repartition 3 2" "repartition 3 2"
  udevadm settle
  nk_serve "publish 3 1 samba with the site's [Global]" "publish 3 1 samba"
  expect_ok "testparm -s accepts smb.conf after the publish" testparm -s
  expect_eq "smb.conf has one global section" 1 "$(global_sections)"
  expect_eq "testparm: [disk3.1] shares /mnt/zorv/3.1" /mnt/zorv/3.1 "$(share_param disk3.1 path)"
  head -c 300000 /dev/urandom >"$NKVM_STATE/recording.bin"
  smb_roundtrip "3.1 with the site's [Global]" disk3.1 "$NKVM_STATE/recording.bin"

  section "the site's [Global] with two include lines"
  add_include_lines
  expect_ok "testparm -s accepts the include lines" testparm -s
  systemctl reload smbd
  nk_serve "publish 3 2 samba with the include lines" "publish 3 2 samba"
  expect_ok "testparm -s accepts smb.conf after the second publish" testparm -s
  expect_eq "smb.conf still has one global section" 1 "$(global_sections)"
  expect_eq "both include lines are kept in the global section, in their order" \
    "include = /etc/samba/site-a.conf|include = /etc/samba/site-b.conf" \
    "$(global_section | grep -E '^[[:space:]]*include[[:space:]]*=' | sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//' | paste -sd'|')"
  expect_eq "testparm: site-a.conf's setting holds" No "$(global_param 'load printers')"
  expect_eq "testparm: site-b.conf's setting holds" Yes "$(global_param 'disable spoolss')"
  expect_eq "testparm: [disk3.2] shares /mnt/zorv/3.2" /mnt/zorv/3.2 "$(share_param disk3.2 path)"
  smb_roundtrip "3.2 with the include lines" disk3.2 "$NKVM_STATE/recording.bin"
  check_system_files "after the publishes with the site's smb.conf"

  section "an iSCSI publish of a volume mounted by hand"
  nk_serve "repartition 5 1" "repartition 5 1"
  udevadm settle
  local part=/dev/disk/by-slot/5-part1
  mkfs.ext4 -q -F -L site-archive "$part"
  mkdir -p /srv/archive
  mount "$part" /srv/archive
  cp "$NKVM_STATE/recording.bin" /srv/archive/recording.bin
  sync
  nk_serve_send "publish 5 1 iscsi --address 127.0.0.1"
  expect_eq "the iSCSI publish of the mounted 5.1 ends with the module's failure (nkhost exit 1)" 1 "$NK_SERVE_CODE"
  expect_eq "tgtd serves no target of 5.1" "" "$(target_name 5 1)"
  expect_eq "the targets configuration has no target of 5.1" "" \
    "$(grep -hE '<target iqn\.vozizoduvivod:disk5\.vol1\.' /etc/tgt/targets.conf /etc/tgt/conf.d/*.conf 2>/dev/null)"
  mounted_from "/srv/archive is still mounted from 5.1" /srv/archive "$(slot_device 5-part1)"
  expect_ok "the file on it reads back" cmp "$NKVM_STATE/recording.bin" /srv/archive/recording.bin
  expect_eq "5.1 still carries its ext4 filesystem" ext4 "$(blkid -p -o value -s TYPE "$part" 2>&1)"
  umount /srv/archive
  expect_ok "e2fsck finds the filesystem intact" e2fsck -fn "$part"
  health_after_reboot
  nk_serve_stop
  system_disks_in_use "end of boot 2"
}

case "$boot" in
  1) boot_one ;;
  2) boot_two ;;
  *) echo "realstate: nothing to do at boot $boot" ;;
esac
status=$?
if ((status == 100)); then
  exit 100
fi
tally
