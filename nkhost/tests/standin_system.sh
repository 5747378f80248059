#!/bin/sh
# Runs a command on a stand-in storage server, made for the host's tests and
# for trying the module by hand:
#
#   standin_system.sh DIR COMMAND [ARGUMENTS]
#
# The command runs as root in a private mount namespace in which
#   - /dev holds one data disk in slot 3, /dev/sdx with the partition
#     /dev/sdx1 (ext4, labelled /mnt/zorv/3.1), besides null, zero, urandom
#     and tty; the root filesystem seems to lie on the disk /dev/vdz;
#   - /mnt is an empty tmpfs, and /sys/class/block knows only vdz;
#   - DIR/bin, first in PATH, holds stand-ins for the tools the module runs
#     (lsblk describes the disk above; the mount script mounts a tmpfs that
#     the mount table shows as /dev/sdx1; dumpe2fs shows a clean filesystem,
#     smartctl a disk without SMART; service, tgt-admin, parted, mkfs, e2fsck
#     and the others only succeed);
#   - DIR/work is the module's working directory; its scripts/ holds the
#     project's own Samba, fstab, exports and targets scripts, which write
#     the system files under DIR/root (NK_SYSTEM_ROOT), and stand-ins for the
#     mount, stat and wipe scripts.
# A tool or script already in DIR/bin or DIR/work/scripts is kept, so that a
# test can put its own variant there first. Nothing outside DIR changes:
# every mount lives and dies with the namespace.
# shellcheck disable=SC2016 # the stand-ins' bodies are written as they stand
set -eu

if [ "${NK_STANDIN_NAMESPACE-}" != 1 ]; then
  NK_STANDIN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

[ $# -ge 2 ] || {
  echo "usage: standin_system.sh DIR COMMAND [ARGUMENTS]" >&2
  exit 2
}
dir=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
captures=$source_dir/tests/fixtures/debian12-tools

mkdir -p "$dir/bin" "$dir/work/scripts" "$dir/root/etc/samba" "$dir/root/etc/tgt" \
  "$dir/.realdev" "$dir/.sys"

# --- the system files
[ -e "$dir/root/etc/fstab" ] || cp "$captures/etc-fstab.default" "$dir/root/etc/fstab"
[ -e "$dir/root/etc/samba/smb.conf" ] ||
  cp "$captures/smb.conf.debian-default" "$dir/root/etc/samba/smb.conf"
[ -e "$dir/root/etc/exports" ] || : >"$dir/root/etc/exports"
[ -e "$dir/root/etc/tgt/targets.conf" ] ||
  echo "default-driver iscsi" >"$dir/root/etc/tgt/targets.conf"

# --- stand-in tools (one already in DIR/bin is kept: a test's variant)
tool() {
  [ -e "$dir/bin/$1" ] && return 0
  printf '#!/bin/sh\n%s\n' "$2" >"$dir/bin/$1"
  chmod 755 "$dir/bin/$1"
}
tool findmnt 'echo /dev/vdz'
tool lsblk 'mounted=
grep -q "^/dev/sdx1 /mnt/zorv/3.1 " /proc/mounts && mounted=/mnt/zorv/3.1
echo "disk sdx 1000204886016    "
echo "part sdx1 1000203091968 6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9 ext4 /mnt/zorv/3.1 $mounted"'
tool service 'case "$2" in status) echo "active (running)" ;; esac'
# A clean filesystem, a disk without SMART, as captured.
tool dumpe2fs "cat '$source_dir/tests/fixtures/health/dumpe2fs-clean.stdout'"
tool smartctl "cat '$source_dir/tests/fixtures/health/smartctl-no-smart.stdout'; exit 1"
tool tgtadm 'echo 1.0.85'
tool lsb_release 'echo 12'
for name in tgt-admin exportfs parted mkfs.ext4 wipefs fuser blkid udevadm partprobe tgtd smbd \
  mount umount e2fsck; do
  tool "$name" 'exit 0'
done

# --- the module's scripts
for name in nksmb.sh networkstorage_nkfstab.sh nkexports.sh targetsconfigurator.sh; do
  [ -e "$dir/work/scripts/$name" ] || ln -s "$source_dir/scripts/$name" "$dir/work/scripts/$name"
done
script() {
  [ -e "$dir/work/scripts/$1" ] && return 0
  printf '#!/bin/sh\n%s\n' "$2" >"$dir/work/scripts/$1"
  chmod 755 "$dir/work/scripts/$1"
}
# Mount points may only be made under /mnt, which is private here.
script nkmount.sh 'case "$2" in /mnt/*) ;; *) [ "$1" = changeowner ] || { echo "outside /mnt: $2" >&2; exit 1; } ;; esac
case "$1" in
  query) grep " $2 " /proc/mounts | { read -r source path type options rest && echo "$path $source $type $options"; } ;;
  create) mkdir -p "$2" ;;
  mount) grep -q " $2 " /proc/mounts || /bin/mount -t tmpfs /dev/sdx1 "$2" ;;
  umount) ! grep -q " $2 " /proc/mounts || /bin/umount "$2" ;;
  remove) [ ! -d "$2" ] || rmdir "$2" ;;
  changeowner) exit 0 ;;
  *) exit 1 ;;
esac'
script nkstat.sh '[ -e "$1" ] && stat -L -c "$1: %F, owner %U:%G (%u:%g), mode %a, size %s" "$1"; exit 0'
script rmfs.sh 'exit 0'

# --- the namespace's /dev, /mnt and /sys/class/block
mount --bind /dev "$dir/.realdev"
mount -t tmpfs -o mode=755 standin-dev /dev
for name in null zero full random urandom tty; do
  touch "/dev/$name"
  mount --bind "$dir/.realdev/$name" "/dev/$name"
done
mkdir -p /dev/pts /dev/shm /dev/disk/by-slot
mknod /dev/vdz b 254 400
mknod /dev/sdx b 8 368
mknod /dev/sdx1 b 8 369
ln -s ../../sdx /dev/disk/by-slot/3
ln -s ../../sdx1 /dev/disk/by-slot/3-part1
umount -l "$dir/.realdev"
mount -t tmpfs standin-mnt /mnt
mount -t tmpfs standin-sys "$dir/.sys"
mkdir "$dir/.sys/vdz"
mount --bind "$dir/.sys" /sys/class/block

cd "$dir/work"
PATH=$dir/bin:$PATH NK_SYSTEM_ROOT=$dir/root exec "$@"
