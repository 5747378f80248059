#!/bin/bash
#
# exportfs_check.sh EXPORTS [HOST...] - lets the real exportfs judge an exports
# file without touching this machine's NFS server.
#
# exportfs runs in a chroot on a tmpfs inside a private mount and network
# namespace: the file is its /etc/exports, every path it exports exists, its
# export table (/var/lib/nfs) is empty, there is no /proc (so nothing reaches
# the kernel) and no network (host names resolve from the chroot's own
# /etc/hosts, which lists the HOSTs). Prints what "exportfs -v" lists after
# "exportfs -ra" and exits 0 when exportfs accepts the file; prints
# exportfs's complaint and exits 1 when it does not. Exits 77 with the reason
# when the check cannot run here (not root, exportfs missing, no mount
# namespace of its own: tests/scripts/mount_namespace.sh).
set -u

(($# >= 1)) || {
  echo "usage: exportfs_check.sh EXPORTS [HOST...]" >&2
  exit 2
}
if (($(id -u) != 0)); then
  echo "not running as root: exportfs cannot be run in a namespace of its own" >&2
  exit 77
fi
exportfs=$(command -v exportfs || true)
[[ -x /usr/sbin/exportfs ]] && exportfs=/usr/sbin/exportfs
if [[ -z $exportfs ]]; then
  echo "exportfs is not installed (Debian package nfs-kernel-server)" >&2
  exit 77
fi
file=$(realpath -- "$1") || exit 2
shift

if [[ ${NK_EXPORTFS_INSIDE-} != 1 ]]; then
  # shellcheck source=../scripts/mount_namespace.sh
  . "$(dirname -- "$0")/../scripts/mount_namespace.sh"
  if ! nk_mount_namespace "${TMPDIR:-/tmp}"; then
    echo "$NK_UNSHARE_REASON" >&2
    exit 77
  fi
  NK_EXPORTFS_INSIDE=1 exec unshare "${NK_UNSHARE_MOUNT[@]}" --net "$0" "$file" "$@"
fi

root=$(mktemp -d) || exit 77
mount -t tmpfs nk-exportfs "$root" || {
  echo "cannot mount a tmpfs for the chroot" >&2
  exit 77
}
mkdir -p "$root"/{usr,etc,var/lib/nfs,dev,tmp,run}
mount --rbind /usr "$root/usr" || exit 77
for link in bin lib lib32 lib64 libx32 sbin; do
  if [[ -L /$link ]]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
cp -- "$file" "$root/etc/exports"
cp /etc/passwd /etc/group "$root/etc/"
printf 'passwd: files\ngroup: files\nhosts: files\nnetgroup: files\n' >"$root/etc/nsswitch.conf"
: >"$root/etc/netgroup"
{
  echo "127.0.0.1 localhost"
  n=10
  for host in "$@"; do
    echo "127.0.1.$n $host"
    n=$((n + 1))
  done
} >"$root/etc/hosts"

# Every exported path exists in the chroot (exportfs stats them).
while IFS= read -r line || [[ -n $line ]]; do
  line=${line%%#*}
  [[ $line =~ ^[[:space:]]*(\"[^\"]*\"|[^[:space:]]+) ]] || continue
  path=${BASH_REMATCH[1]}
  path=${path#\"}
  path=${path%\"}
  path=$(printf '%b' "${path//\\0/\\0}")
  [[ $path == /* ]] && mkdir -p -- "$root$path"
done < <(sed -e ':a' -e '/\\$/N; s/\\\n/ /; ta' "$file")

err=$(chroot "$root" "$exportfs" -ra 2>&1 >/dev/null)
rc=$?
if ((rc != 0)) || grep -q -e 'syntax error' -e 'unknown keyword' -e 'bad option' <<<"$err"; then
  printf 'exportfs -ra exits with %d: %s\n' "$rc" "$err"
  exit 1
fi
chroot "$root" "$exportfs" -v
