#!/usr/bin/env bash
# Builds the virtual storage server's image from Debian packages and caches it.
#
#   vm/build-image.sh [--force] [--print-dir]
#
# The image is a Debian 12 minbase system (systemd, udev, Samba, the kernel NFS
# server, tgt, the iSCSI initiator, the module's runtime libraries and the
# platform's slot links) on a GPT disk whose one partition holds an ext4 root
# filesystem labelled nkvm-root, plus the kernel and initrd to boot it
# directly. Packages come from the mirrors in this machine's own apt
# configuration, read at run time.
#
# Cache: $NK_VM_CACHE, else ${XDG_CACHE_HOME:-/var/cache}/networkstorage-vm.
# Each image lives in image-<hash>, the hash taken over everything that goes
# into it (this script, vm/image/, platform/, the apt sources); an image whose
# inputs did not change is reused as it is. --force rebuilds it anyway.
# --print-dir prints the image directory as the last line of output.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cache=${NK_VM_CACHE:-${XDG_CACHE_HOME:-/var/cache}/networkstorage-vm}
force=0
print_dir=0
for arg in "$@"; do
  case "$arg" in
    --force) force=1 ;;
    --print-dir) print_dir=1 ;;
    -h | --help)
      sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "build-image: unknown argument '$arg'" >&2
      exit 2
      ;;
  esac
done

log() { echo "build-image: $*" >&2; }

# The image's packages: the server's services and tools, and the libraries the
# module and the reference host link (see ldd of the built module).
packages=(
  systemd systemd-sysv udev kmod dbus linux-image-amd64 initramfs-tools
  parted e2fsprogs util-linux psmisc procps
  samba smbclient nfs-kernel-server nfs-common rpcbind tgt open-iscsi libiscsi-bin
  lsb-release lsof
  libtinyxml2-9 libboost-regex1.74.0 libboost-filesystem1.74.0
)
suite=bookworm
root_size=3G

if [[ $(id -u) -ne 0 ]]; then
  log "must run as root (mmdebstrap builds the tree as root)"
  exit 2
fi
for tool in mmdebstrap mkfs.ext4 sfdisk sha256sum flock; do
  if ! command -v "$tool" >/dev/null; then
    log "missing '$tool' (Debian packages: mmdebstrap e2fsprogs fdisk coreutils util-linux)"
    exit 2
  fi
done

# The machine's own apt sources, as files that mmdebstrap reads itself.
sources=()
if [[ -f /etc/apt/sources.list ]] && grep -Eq '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
  sources+=(/etc/apt/sources.list)
fi
for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f "$file" ]] && sources+=("$file")
done
if ((${#sources[@]} == 0)); then
  log "this machine has no apt sources to build the image from"
  exit 2
fi

eatmydata_hooks=/usr/share/mmdebstrap/hooks/eatmydata
inputs() {
  echo "suite $suite"
  echo "packages ${packages[*]}"
  echo "root size $root_size"
  echo "mmdebstrap $(dpkg-query -W -f='${Version}' mmdebstrap 2>/dev/null || echo unknown)"
  sha256sum <"$0"
  (cd "$root" && find vm/image platform -type f -print0 | sort -z | xargs -0 sha256sum)
  (cd "$root" && find vm/image platform -type f -perm -u+x -print | sort | sed 's/^/executable /')
  for file in "${sources[@]}"; do
    echo "sources $file"
    cat "$file"
  done
}
hash=$(inputs | sha256sum | cut -c1-16)
image_dir=$cache/image-$hash

finish() {
  if ((print_dir)); then
    echo "$image_dir"
  fi
}

if ((force == 0)) && [[ -f "$image_dir/complete" ]]; then
  log "cached image $image_dir"
  finish
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/build.lock"
flock 9
if ((force == 0)) && [[ -f "$image_dir/complete" ]]; then
  log "cached image $image_dir (built meanwhile)"
  finish
  exit 0
fi

started=$SECONDS
work=$(mktemp -d "$cache/build-$hash.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
tree=$work/tree
mkdir "$tree"
inputs >"$work/inputs.txt"

# initramfs: only what this machine's disks need (virtio, SCSI, ext4), which
# keeps it small and the boot under emulation short.
essential_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks"
printf "MODULES=list\n" >"$1/etc/initramfs-tools/conf.d/nkvm.conf"
cat >"$1/etc/initramfs-tools/hooks/nkvm" <<HOOK
#!/bin/sh
[ "\$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
for module in virtio_pci virtio_blk virtio_scsi sd_mod ext4 crc32c_generic; do
  manual_add_modules "\$module"
done
HOOK
chmod +x "$1/etc/initramfs-tools/hooks/nkvm"'

log "building the tree (${#packages[@]} packages, sources: ${sources[*]})"
mmdebstrap --variant=minbase --mode=root --format=directory \
  --include="$(
    IFS=,
    echo "${packages[*]}"
  )" \
  --hook-dir="$eatmydata_hooks" \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-include=/usr/share/locale/locale.alias' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --essential-hook="$essential_hook" \
  --customize-hook="\"$here/image/customize.sh\" \"\$1\" \"$root\"" \
  "$suite" "$tree" "${sources[@]}" >&2

out=$work/image
mkdir "$out"
kernel=$(find "$tree/boot" -maxdepth 1 -name 'vmlinuz-*' | sort -V | tail -n1)
initrd=$(find "$tree/boot" -maxdepth 1 -name 'initrd.img-*' | sort -V | tail -n1)
if [[ -z "$kernel" || -z "$initrd" ]]; then
  log "the tree has no kernel or initrd in /boot"
  exit 1
fi
cp "$kernel" "$out/vmlinuz"
cp "$initrd" "$out/initrd.img"

# Root disk: GPT, one partition from 1 MiB holding the ext4 filesystem made
# from the tree, 1 MiB free at the end for the backup table.
log "making the root filesystem"
fs_bytes=$(numfmt --from=iec "$root_size")
disk=$out/root.img
truncate -s $((fs_bytes + 2 * 1048576)) "$disk"
printf 'label: gpt\nstart=2048, size=%d, type=linux, name=nkvm-root\n' $((fs_bytes / 512)) |
  sfdisk --quiet "$disk"
mkfs.ext4 -q -F -L nkvm-root -E offset=1048576 -d "$tree" "$disk" $((fs_bytes / 1024))k
cp "$work/inputs.txt" "$out/inputs.txt"
touch "$out/complete"

rm -rf "$image_dir"
mv "$out" "$image_dir"
# Older images are not used any more.
find "$cache" -mindepth 1 -maxdepth 1 -name 'image-*' ! -name "image-$hash" -exec rm -rf {} +
log "image $image_dir built in $((SECONDS - started)) s"
finish
