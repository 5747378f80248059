#!/bin/bash
# Tests of scripts/nkmount.sh on a temporary root: mount points, mounts by
# fstab line (tmpfs, a bind mount, an ext4 image), unmounts and owners. Mounts
# and owner changes run only as root; everything is mounted below the
# temporary root and unmounted at the end.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

MS=nkmount.sh

echo "# arguments"
new_root
before=$(snapshot "$R")
expect_refused "no operation" "$MS"
expect_refused "unknown operation" "$MS" format /mnt/zorv/3.1
for argv in "query" "create" "create /mnt/zorv/3.1 x" "mount" "umount" "remove" "changeowner admin" "changeowner admin /mnt/zorv/3.1 x"; do
  read -r -a a <<<"$argv"
  expect_refused "wrong argument count: $argv" "$MS" "${a[@]}"
done

echo "# paths"
expect_refused "a relative path" "$MS" create mnt/zorv/3.1
expect_refused "a path through .." "$MS" create /mnt/zorv/../../etc
expect_refused "a path with a line feed" "$MS" create $'/mnt/zorv/3.1\n'
expect_refused "create outside the module's mount points" "$MS" create /etc/cron.d
expect_refused "create of /mnt/zorv itself" "$MS" create /mnt/zorv
expect_refused "remove outside the module's mount points" "$MS" remove /etc
expect_refused "changeowner of another file" "$MS" changeowner root /etc/passwd
expect_eq "refused calls write nothing" "$before" "$(snapshot "$R")"

echo "# create and remove"
expect_ok "create /mnt/zorv/3.1" "$MS" create /mnt/zorv/3.1
expect_true "... under the root" test -d "$R/mnt/zorv/3.1"
expect_ok "create /nfs3.1" "$MS" create /nfs3.1
expect_true "... under the root" test -d "$R/nfs3.1"
expect_ok "create of an existing mount point" "$MS" create /mnt/zorv/3.1/
expect_ok "remove /nfs3.1" "$MS" remove /nfs3.1
expect_true "... is gone" test ! -e "$R/nfs3.1"
expect_ok "remove of a missing mount point" "$MS" remove /nfs3.1
touch "$R/mnt/zorv/3.1/recording"
expect_refused "remove of a mount point that holds files" "$MS" remove /mnt/zorv/3.1
expect_true "... keeps them" test -e "$R/mnt/zorv/3.1/recording"
ln -s /etc "$R/mnt/zorv/link"
expect_refused "create over a symbolic link" "$MS" create /mnt/zorv/link

echo "# query"
expect_refused "query of a path that is not mounted" "$MS" query /mnt/zorv/3.1
expect_eq "... prints nothing" "" "$(cat "$OUT")"

echo "# changeowner"
expect_refused "an unknown user" "$MS" changeowner no-such-user-nk /mnt/zorv/3.1
expect_refused "a user with ':'" "$MS" changeowner root:root /mnt/zorv/3.1
expect_refused "a user that looks like an option" "$MS" changeowner -R /mnt/zorv/3.1
expect_refused "a missing path" "$MS" changeowner root /mnt/zorv/9.9
expect_refused "a symbolic link" "$MS" changeowner root /mnt/zorv/link
if is_root; then
  expect_ok "changeowner nobody on a mount point" "$MS" changeowner nobody /mnt/zorv/3.1
  expect_eq "... owner and login group" "$(id -u nobody):$(id -g nobody)" "$(stat -c '%u:%g' "$R/mnt/zorv/3.1")"
  expect_eq "... of the directory only" "0" "$(stat -c '%u' "$R/mnt/zorv/3.1/recording")"
  echo "[global]" >"$R/etc/samba/smb.conf"
  chmod 0664 "$R/etc/samba/smb.conf"
  expect_ok "changeowner on smb.conf" "$MS" changeowner nobody /etc/samba/smb.conf
  expect_eq "... keeps root the owner" "0" "$(stat -c '%u' "$R/etc/samba/smb.conf")"
  expect_eq "... gives the user's group read access only" "$(id -g nobody):0644" \
    "$(stat -c '%g:0%a' "$R/etc/samba/smb.conf")"
  echo "/srv *(ro)" >"$R/etc/exports.bak"
  expect_ok "changeowner on exports.bak" "$MS" changeowner nobody /etc/exports.bak
else
  skip "owner changes (they need root)"
fi

echo "# mount and umount"
if ! is_root; then
  skip "mounts and unmounts (they need root)"
else
  new_root
  mkdir -p "$R/mnt/zorv/9.1" "$R/nfs9.1" "$R/mnt/zorv/9.2" "$R/mnt/zorv/with space" "$R/img"
  MOUNTED+=("$R/nfs9.1" "$R/mnt/zorv/9.1" "$R/mnt/zorv/9.2" "$R/mnt/zorv/with space")
  truncate -s 16M "$R/img/vol.img"
  mkfs.ext4 -q -F -L /mnt/zorv/9.2 "$R/img/vol.img"
  cat >"$R/etc/fstab" <<'EOF'
# test volumes
tmpfs /mnt/zorv/9.1 tmpfs size=1m,mode=0700 0 0
/mnt/zorv/9.1 /nfs9.1 none bind 0 0
/img/vol.img /mnt/zorv/9.2 ext4 loop,relatime,errors=remount-ro 0 0
tmpfs /mnt/zorv/with\040space tmpfs size=1m 0 0
tmpfs /mnt/zorv/9.3 tmpfs size=1m 0 0
tmpfs /mnt/zorv/9.3 tmpfs size=2m,mode=0750 0 0
EOF
  expect_ok "mount a tmpfs by its fstab line" "$MS" mount /mnt/zorv/9.1
  expect_eq "... with its type and options, under the root" "tmpfs 700" "$(findmnt -n -o FSTYPE --mountpoint "$R/mnt/zorv/9.1") $(stat -c %a "$R/mnt/zorv/9.1")"
  expect_ok "query a mounted path" "$MS" query /mnt/zorv/9.1
  expect_true "... prints the path and its source" grep -q '^/mnt/zorv/9.1 tmpfs tmpfs ' "$OUT"
  expect_ok "mount of a mounted path" "$MS" mount /mnt/zorv/9.1
  expect_eq "... mounts nothing more" "1" "$(findmnt -n -o TARGET --mountpoint "$R/mnt/zorv/9.1" | wc -l)"
  expect_ok "bind mount for an export" "$MS" mount /nfs9.1
  echo x >"$R/mnt/zorv/9.1/file"
  expect_true "... shows the volume's files" test -e "$R/nfs9.1/file"
  expect_ok "mount an ext4 image by its fstab line" "$MS" mount /mnt/zorv/9.2
  expect_eq "... as ext4 labelled with its mount path" "ext4 /mnt/zorv/9.2" "$(findmnt -r -n -o FSTYPE,LABEL --mountpoint "$R/mnt/zorv/9.2")"
  expect_ok "a mount point written with \\040" "$MS" mount "/mnt/zorv/with space"
  expect_true "... is mounted" mountpoint -q "$R/mnt/zorv/with space"
  expect_refused "a mount point without fstab line" "$MS" mount /mnt/zorv/9.4
  mkdir -p "$R/mnt/zorv/9.3"
  MOUNTED+=("$R/mnt/zorv/9.3")
  expect_ok "two lines for one mount point" "$MS" mount /mnt/zorv/9.3
  expect_eq "... the last one counts" "750" "$(stat -c %a "$R/mnt/zorv/9.3")"
  expect_refused "remove of a mounted mount point" "$MS" remove /mnt/zorv/9.3
  for p in /nfs9.1 /mnt/zorv/9.1 /mnt/zorv/9.2 "/mnt/zorv/with space" /mnt/zorv/9.3; do
    expect_ok "umount $p" "$MS" umount "$p"
    expect_true "... is no longer mounted" test "$(mountpoint -q "$R$p" && echo mounted)" = ""
  done
  expect_ok "umount of a path that is not mounted" "$MS" umount /mnt/zorv/9.1
  expect_true "... says so" grep -q "not mounted" "$ERR"
  expect_ok "remove after the unmount" "$MS" remove /mnt/zorv/9.3
fi

finish
