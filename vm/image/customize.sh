#!/usr/bin/env bash
# Finishes the image tree built by mmdebstrap (its customize hook):
#   customize.sh TREE PROJECT_ROOT
# Installs the platform pieces (slot links), the job runner, the server's
# accounts and service settings. Runs outside the tree; commands that must
# run inside it go through chroot.
set -euo pipefail
tree=$1
project=$2
image=$project/vm/image

# Slot links: the platform's udev rule and its helper.
install -D -m 0644 "$project/platform/udev/61-nk-by-slot.rules" "$tree/etc/udev/rules.d/61-nk-by-slot.rules"
install -D -m 0755 "$project/platform/udev/nk-slot-number" "$tree/usr/lib/udev/nk-slot-number"

# The job runner of the test runs.
install -D -m 0755 "$image/nkvm-job" "$tree/usr/local/sbin/nkvm-job"
install -D -m 0644 "$image/nkvm-job.service" "$tree/etc/systemd/system/nkvm-job.service"
chroot "$tree" systemctl enable nkvm-job.service

cat >"$tree/etc/fstab" <<'FSTAB'
# <file system>	<mount point>	<type>	<options>	<dump>	<pass>
LABEL=nkvm-root	/	ext4	errors=remount-ro	0	1
FSTAB
echo nkvm >"$tree/etc/hostname"
cat >"$tree/etc/hosts" <<'HOSTS'
127.0.0.1	localhost
127.0.1.1	nkvm
::1	localhost ip6-localhost ip6-loopback
HOSTS

# Modules the services need: the kernel NFS server, the iSCSI initiator and
# the 9p shares of the runner.
cat >"$tree/etc/modules-load.d/nkvm.conf" <<'MODULES'
nfsd
iscsi_tcp
9p
9pnet_virtio
MODULES

# Without a network card nmbd holds the boot for 90 s; the AD DC is not used.
# Timers that would reach for the network or scrub disks are not wanted
# on a test server either.
for unit in nmbd.service samba-ad-dc.service apt-daily.timer apt-daily-upgrade.timer \
  e2scrub_all.timer e2scrub_reap.service fstrim.timer; do
  ln -sf /dev/null "$tree/etc/systemd/system/$unit"
done
chroot "$tree" systemctl enable smbd.service nfs-server.service tgt.service rpcbind.service \
  iscsid.service 2>/dev/null || true

# The journal stays in memory: the root disk is thrown away after each run.
mkdir -p "$tree/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\n' >"$tree/etc/systemd/journald.conf.d/nkvm.conf"

# The serial console logs root in: the machine has no network, and only the
# person who started it can reach its console.
mkdir -p "$tree/etc/systemd/system/serial-getty@ttyS0.service.d"
cat >"$tree/etc/systemd/system/serial-getty@ttyS0.service.d/autologin.conf" <<'GETTY'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --keep-baud 115200,57600,38400,9600 %I $TERM
GETTY

# The server's Samba configuration: Debian's settings without the stock
# file's comment walls (the module rewrites smb.conf one script call per line,
# comments included).
install -D -m 0644 "$project/platform/samba/smb.conf" "$tree/etc/samba/smb.conf"

# The storage owner of the video server ("admin") with the server's default
# share password, as the server's installer sets them up.
chroot "$tree" useradd --create-home --shell /bin/bash --uid 1000 --user-group admin
printf '%s\n%s\n' qwpt7319 qwpt7319 | chroot "$tree" smbpasswd -s -a admin >/dev/null

# The module's working directory.
mkdir -p "$tree/var/lib/networkstorage"
