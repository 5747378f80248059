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
# A directory of an older installation that took files while unmounted.
mkdir -p "$R/mnt/zorv/3.3"
touch "$R/mnt/zorv/3.3/recording"
expect_refused "remove of a mount point that holds files" "$MS" remove /mnt/zorv/3.3
expect_true "... keeps them" test -e "$R/mnt/zorv/3.3/recording"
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
expect_refused "a mount point with nothing mounted on it" "$MS" changeowner root /mnt/zorv/3.1
expect_true "... says so" grep -q "is not mounted" "$ERR"
if is_root; then
  mount -t tmpfs -o size=1m tmpfs "$R/mnt/zorv/3.1"
  MOUNTED+=("$R/mnt/zorv/3.1")
  touch "$R/mnt/zorv/3.1/recording"
  expect_ok "changeowner nobody on a mount point" "$MS" changeowner nobody /mnt/zorv/3.1
  expect_eq "... owner and login group" "$(id -u nobody):$(id -g nobody)" "$(stat -c '%u:%g' "$R/mnt/zorv/3.1")"
  expect_eq "... of the directory only" "0" "$(stat -c '%u' "$R/mnt/zorv/3.1/recording")"
  umount "$R/mnt/zorv/3.1"
  expect_eq "... of the mounted filesystem's root, not of the directory beneath" "0:0" "$(stat -c '%u:%g' "$R/mnt/zorv/3.1")"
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
  # A line saved with a CRLF line end, its options the last field.
  printf 'tmpfs /mnt/zorv/9.5 tmpfs size=1m,mode=0750\r\n' >>"$R/etc/fstab"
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
  mkdir -p "$R/mnt/zorv/9.5"
  MOUNTED+=("$R/mnt/zorv/9.5")
  expect_ok "a line with a CRLF line end" "$MS" mount /mnt/zorv/9.5
  expect_eq "... is mounted with its options, the carriage return no part of them" "750" "$(stat -c %a "$R/mnt/zorv/9.5")"
  mkdir -p "$R/mnt/zorv/9.3"
  MOUNTED+=("$R/mnt/zorv/9.3")
  expect_ok "two lines for one mount point" "$MS" mount /mnt/zorv/9.3
  expect_eq "... the last one counts" "750" "$(stat -c %a "$R/mnt/zorv/9.3")"
  expect_refused "remove of a mounted mount point" "$MS" remove /mnt/zorv/9.3
  for p in /nfs9.1 /mnt/zorv/9.1 /mnt/zorv/9.2 "/mnt/zorv/with space" /mnt/zorv/9.3 /mnt/zorv/9.5; do
    expect_ok "umount $p" "$MS" umount "$p"
    expect_true "... is no longer mounted" test "$(mountpoint -q "$R$p" && echo mounted)" = ""
  done
  expect_ok "umount of a path that is not mounted" "$MS" umount /mnt/zorv/9.1
  expect_true "... says so" grep -q "not mounted" "$ERR"
  expect_ok "remove after the unmount" "$MS" remove /mnt/zorv/9.3

  echo "# a mount counts only when the mount table shows it"
  # Labels of this run only (16 characters at most): other runs may have
  # images of their own.
  N=$((RANDOM % 1000))
  L1=/mnt/zorv/t$N.1 L2=/mnt/zorv/t$N.2
  truncate -s 16M "$R/img/l1.img" "$R/img/l2.img"
  mkfs.ext4 -q -F -L "$L1" "$R/img/l1.img"
  mkfs.ext4 -q -F -L "$L2" "$R/img/l2.img"
  LOOP1=$(losetup -f --show "$R/img/l1.img") && LOOPS+=("$LOOP1")
  LOOP2=$(losetup -f --show "$R/img/l2.img") && LOOPS+=("$LOOP2")
  # A blkid cache of the test's own: without udev, mount looks labels up in
  # the system's, which may still know an older loop device of the same name.
  export BLKID_FILE=$WORK/blkid.tab
  read -r major minor < <(stat -c '%t %T' "$LOOP1")
  mknod "$R/dev/vol1" b "$((16#$major))" "$((16#$minor))"
  mkdir -p "$R$L1" "$R$L2" "$R/mnt/zorv/9.6" "$R/mnt/zorv/9.7" "$R/mnt/zorv/9.8" "$R/nfs9.7"
  MOUNTED+=("$R/nfs9.7" "$R$L1" "$R$L2" "$R/mnt/zorv/9.6" "$R/mnt/zorv/9.7" "$R/mnt/zorv/9.8")
  mkdir -p "$R/dev/disk/by-label"
  # udev's link for the second label points at the first image's device.
  ln -s "$LOOP1" "$R/dev/disk/by-label/${L1//\//\\x2f}"
  ln -s "$LOOP1" "$R/dev/disk/by-label/${L2//\//\\x2f}"
  cat >"$R/etc/fstab" <<FSTAB
LABEL=/mnt/zorv/9.8 /mnt/zorv/9.8 ext4 relatime,errors=remount-ro,nofail 0 0
LABEL=$L1 $L1 ext4 relatime,nofail 0 0
LABEL=$L2 $L2 ext4 relatime,nofail 0 0
/dev/vol1 /mnt/zorv/9.6 ext4 relatime,nofail 0 0
/dev/vol1 /mnt/zorv/9.7 ext4 relatime,nofail 0 0
/mnt/zorv/9.6 /nfs9.7 none bind,nofail 0 0
FSTAB
  # name | mount point | expected: ok, or a text of the refusal
  while IFS='|' read -r name mp want; do
    if [[ $want == ok ]]; then
      expect_ok "$name" "$MS" mount "$mp"
      expect_true "... is mounted" mountpoint -q "$R$mp"
    else
      expect_refused "$name" "$MS" mount "$mp"
      expect_true "... says why: $want" grep -q -F -- "$want" "$ERR"
    fi
  done <<CASES
a label no device has (mount exits 0 with nofail)|/mnt/zorv/9.8|nothing is mounted there
a label whose udev link names its device|$L1|ok
a label mounted from another device than udev's link|$L2|not from $LOOP1
a device node of the root|/mnt/zorv/9.6|ok
a bind mount of a mounted volume|/nfs9.7|ok
CASES
  expect_true "... nothing stays mounted on the missing label" test "$(mountpoint -q "$R/mnt/zorv/9.8" && echo mounted)" = ""
  umount "$R$L2" 2>/dev/null
  mount -t tmpfs tmpfs "$R/mnt/zorv/9.7"
  expect_refused "a mount point already mounted from something else" "$MS" mount /mnt/zorv/9.7
  expect_true "... names both" grep -q "mounted from tmpfs, not from /dev/vol1" "$ERR"
  umount "$R/mnt/zorv/9.7"
  expect_ok "a mount point already mounted from its line's device" "$MS" mount /mnt/zorv/9.6

  echo "# the device of a mount goes"
  touch "$R/mnt/zorv/9.6/recording"
  exec 7<"$R/mnt/zorv/9.6/recording"
  expect_refused "umount of a busy volume whose device is there" "$MS" umount /mnt/zorv/9.6
  rm "$R/dev/vol1"
  for p in /nfs9.7 /mnt/zorv/9.6; do
    expect_ok "umount of a busy $p whose device node has gone" "$MS" umount "$p"
    expect_true "... detaches it at once" test "$(mountpoint -q "$R$p" && echo mounted)" = ""
    expect_true "... lazily, and says so" grep -q "unmounted lazily" "$ERR"
  done
  exec 7<&-
  umount "$R$L1"

  echo "# the owner change is flushed and read back"
  SHIM=$WORK/shim
  mkdir -p "$SHIM" "$R/mnt/zorv/9.9"
  mount -t tmpfs -o size=1m tmpfs "$R/mnt/zorv/9.9"
  MOUNTED+=("$R/mnt/zorv/9.9")
  chmod 0055 "$R/mnt/zorv/9.9"
  for tool in chown sync; do
    printf '#!/bin/bash\necho "%s $*" >>"%s/calls"\nexec /usr/bin/env PATH="%s" %s "$@"\n' \
      "$tool" "$SHIM" "$PATH" "$tool" >"$SHIM/$tool"
    chmod 755 "$SHIM/$tool"
  done
  PATH=$SHIM:$PATH expect_ok "changeowner of a mount point" "$MS" changeowner nobody /mnt/zorv/9.9
  expect_eq "... owner, login group and the owner's access" "$(id -u nobody):$(id -g nobody) 755" \
    "$(stat -c '%u:%g %a' "$R/mnt/zorv/9.9")"
  expect_eq "... flushes the directory after the change" \
    "chown -- nobody: $R/mnt/zorv/9.9|sync -- $R/mnt/zorv/9.9" "$(paste -sd'|' "$SHIM/calls")"
  # A change the system lost on its way (as in a power cut) is no success.
  printf '#!/bin/bash\nexit 0\n' >"$SHIM/chown"
  chown 0:0 "$R/mnt/zorv/9.9"
  PATH=$SHIM:$PATH expect_refused "an owner change that did not take" "$MS" changeowner nobody /mnt/zorv/9.9
  expect_true "... names the owner it found" grep -q "is owned by 0:0 after the change" "$ERR"
fi

echo "# a mount point with nothing mounted on it takes no writes"
# immutable DIR: lsattr shows the attribute.
immutable() { [[ $(lsattr -d -- "$1" 2>/dev/null) == ????i* ]]; }
if ! is_root; then
  skip "the immutable attribute (it needs root)"
else
  new_root
  if ! chattr +i "$R/mnt" 2>/dev/null; then
    skip "the immutable attribute (the test's filesystem does not support it)"
  else
    chattr -i "$R/mnt"
    for p in /mnt/zorv/5.1 /nfs5.1; do
      expect_ok "create $p" "$MS" create "$p"
      expect_true "... is immutable" immutable "$R$p"
      expect_true "... and takes no writes" test "$(touch "$R$p/recording" 2>/dev/null && echo written)" = ""
    done
    expect_false_parent() { ! immutable "$R/mnt/zorv"; }
    expect_true "... its parent is not" expect_false_parent
    printf '%s\n' 'tmpfs /mnt/zorv/5.1 tmpfs size=1m,mode=0755 0 0' '/mnt/zorv/5.1 /nfs5.1 none bind 0 0' >"$R/etc/fstab"
    MOUNTED+=("$R/mnt/zorv/5.1" "$R/nfs5.1")
    expect_ok "a mount on the immutable directory" "$MS" mount /mnt/zorv/5.1
    expect_ok "... and a bind mount on the other" "$MS" mount /nfs5.1
    expect_true "the mounted filesystem takes writes" touch "$R/mnt/zorv/5.1/recording"
    expect_true "... through the bind mount too" touch "$R/nfs5.1/recording2"
    expect_true "... its root is not immutable" test "$(immutable "$R/mnt/zorv/5.1" && echo immutable)" = ""
    expect_ok "create of a mounted mount point" "$MS" create /mnt/zorv/5.1
    expect_true "... leaves the mounted root as it is" test "$(immutable "$R/mnt/zorv/5.1" && echo immutable)" = ""
    for p in /nfs5.1 /mnt/zorv/5.1; do
      expect_ok "umount $p" "$MS" umount "$p"
      expect_true "... leaves the directory immutable" immutable "$R$p"
      expect_eq "... and empty" "" "$(ls -A "$R$p")"
    done
    # Directories of an older installation, not immutable, empty.
    mkdir -p "$R/mnt/zorv/5.2" "$R/nfs5.2"
    expect_ok "create of an existing directory" "$MS" create /mnt/zorv/5.2
    expect_true "... makes it immutable" immutable "$R/mnt/zorv/5.2"
    expect_ok "umount of a directory with nothing mounted on it" "$MS" umount /nfs5.2
    expect_true "... makes it immutable" immutable "$R/nfs5.2"
    mkdir -p "$R/mnt/zorv/5.3"
    printf '%s\n' 'tmpfs /mnt/zorv/5.3 tmpfs size=1m 0 0' >>"$R/etc/fstab"
    MOUNTED+=("$R/mnt/zorv/5.3")
    mount -t tmpfs -o size=1m tmpfs "$R/mnt/zorv/5.3"
    expect_ok "umount of a mount point of an older installation" "$MS" umount /mnt/zorv/5.3
    expect_true "... makes the directory it leaves immutable" immutable "$R/mnt/zorv/5.3"
    for p in /mnt/zorv/5.1 /nfs5.1; do
      expect_ok "remove $p" "$MS" remove "$p"
      expect_true "... is gone" test ! -e "$R$p"
    done
    mkdir -p "$R/srv/site"
    mount -t tmpfs -o size=1m tmpfs "$R/srv/site"
    MOUNTED+=("$R/srv/site")
    expect_ok "umount of a site's mount point" "$MS" umount /srv/site
    expect_true "... leaves its directory as it was" test "$(immutable "$R/srv/site" && echo immutable)" = ""
    # A root filesystem without the attribute (as an overlay): said once.
    new_root
    NOATTR=$WORK/noattr
    mkdir -p "$NOATTR"
    # shellcheck disable=SC2016 # expanded by the stand-in
    printf '#!/bin/bash\necho "chattr: Operation not supported while setting flags on ${!#}" >&2\nexit 1\n' >"$NOATTR/chattr"
    chmod 755 "$NOATTR/chattr"
    PATH=$NOATTR:$PATH expect_ok "create where the attribute is not supported" "$MS" create /mnt/zorv/6.1
    expect_true "... says so" grep -q "cannot make /mnt/zorv/6.1 immutable (chattr: Operation not supported" "$ERR"
    PATH=$NOATTR:$PATH expect_ok "a second create" "$MS" create /mnt/zorv/6.2
    expect_eq "... says nothing again" "" "$(cat "$ERR")"
    PATH=$NOATTR:$PATH expect_ok "remove there" "$MS" remove /mnt/zorv/6.1
  fi
fi

finish
