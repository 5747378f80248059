#!/bin/bash
# The administrator's state on the virtual storage server: what a server holds
# that the module did not write, and requests that meet it. Boot 1: an NFS
# volume published, a file written through NFS, the volume published again
# for another client list, then a reboot. Boot 2: the volume's data is what
# NFS serves after the reboot; a site smb.conf with [Global] and two include
# lines goes through two Samba publishes; an iSCSI publish of a volume that the
# administrator mounted by hand is refused and leaves its filesystem intact.
#
# Disks (the default ones of vm/run.sh): slot 3 7 TiB (SCSI), slot 4 4 GiB
# (virtio), slot 5 2 GiB (SCSI).
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=vm/guest/lib.sh
. "$here/lib.sh"
# shellcheck source=vm/guest/clients.sh
. "$here/clients.sh"
boot=${NKVM_BOOT:-1}
kept_text="recorded over NFS before the reboot"

boot_one() {
  prepare_workdir
  add_fixture_lines
  nk_serve_start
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
  nk_serve_stop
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

  section "a site smb.conf with [Global]"
  write_site_smb_conf
  expect_ok "testparm -s accepts the site's smb.conf" testparm -s
  systemctl reload smbd
  nk_serve_start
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
  nk_serve_stop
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
