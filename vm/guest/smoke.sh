#!/bin/bash
# First checks of the virtual storage server: systemd is up, udev publishes
# the slot links, the sharing services run, and the module loads under the
# reference host. Needs nothing of the module's storage work.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=vm/guest/lib.sh
. "$here/lib.sh"

section "systemd"
expect_eq "systemd reached multi-user.target" active "$(systemctl is-active multi-user.target)"
expect_eq "no emergency or rescue mode" "inactive inactive" \
  "$(systemctl is-active emergency.target) $(systemctl is-active rescue.target)"
expect_eq "no failed units" "" "$(systemctl --failed --no-legend --plain)"

section "slot links"
expect_eq "slot 1 is the root disk" /dev/vda "$(readlink -f /dev/disk/by-slot/1)"
expect_eq "slot 1 has its partition link" /dev/vda1 "$(readlink -f /dev/disk/by-slot/1-part1)"
expect_eq "the root filesystem is on slot 1's partition" /dev/vda1 "$(findmnt -n -o SOURCE /)"
for slot in 3 4 5; do
  device=$(readlink -f "/dev/disk/by-slot/$slot")
  expect_match "slot $slot is a whole disk" '^/dev/(sd[a-z]+|vd[b-z])$' "$device"
  properties=$(udevadm info -q property "$device" 2>&1)
  case "$device" in
    /dev/sd*) expect_match "slot $slot: SCSI serial" "^ID_SCSI_SERIAL=slot$slot\$" "$properties" ;;
    *) expect_match "slot $slot: virtio serial" "^ID_SERIAL=slot$slot\$" "$properties" ;;
  esac
done
expect_eq "no slot 2 (no disk there)" absent "$([[ -e /dev/disk/by-slot/2 ]] && echo present || echo absent)"
expect_eq "only the slot links of the disks" "1 1-part1 3 4 5" "$(find /dev/disk/by-slot -mindepth 1 -printf "%f\n" | sort | xargs)"

section "services"
for unit in smbd nfs-server tgt rpcbind iscsid; do
  expect_eq "$unit is active" active "$(systemctl is-active "$unit")"
done
expect_ok "smbd runs" pgrep -x smbd
expect_ok "the kernel NFS server runs" pgrep -x nfsd
expect_ok "tgtd runs" pgrep -x tgtd
expect_ok "tgtd answers" tgtadm --lld iscsi --mode target --op show
expect_ok "smbd answers on loopback" smbclient -N -L 127.0.0.1

section "the module under the reference host"
expect_ok "nkhost --help" "$NK_HOST" --help
prepare_workdir
info=$(nk --raw status 2>&1 | grep -F '<Modules>')
expect_match "the module announces itself" '<Module [^>]*ID="4456448"' "$info"
