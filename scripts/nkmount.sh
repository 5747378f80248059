#!/bin/bash
#
# nkmount.sh - mount points of the storage module.
#
# The host runs this script on the module's behalf, one operation per call:
#
#   query PATH             print "PATH SOURCE TYPE OPTIONS" when PATH is a
#                          mount point (exit 0); exit 1 when it is not
#   create PATH            create the mount point directory PATH (and its
#                          parents); an existing directory is fine. One that
#                          nothing is mounted on is made immutable (below)
#   mount PATH             mount PATH as its /etc/fstab line says (the last
#                          line for that mount point counts), then check the
#                          mount table: PATH must be mounted, and from what
#                          the line names (see below); mount itself exits 0
#                          with "nofail" when the line's LABEL= or UUID= is
#                          found on no device, and that is no mount. A PATH
#                          that is already mounted from what its line names
#                          is left as it is; one mounted from anything else
#                          fails (unmount it first)
#   umount PATH            unmount PATH; a PATH that is not a mount point is
#                          fine. A filesystem whose device has gone (its node
#                          no longer exists: the disk was pulled) is unmounted
#                          lazily: it is detached at once and its users keep
#                          only what they hold open. The directory left
#                          uncovered (or found unmounted) is made immutable
#                          (below)
#   remove PATH            remove the empty mount point directory PATH (never
#                          a mounted or non-empty one); a missing one is fine.
#                          Its immutable attribute is cleared for this only
#   changeowner USER PATH  make USER and USER's login group own PATH (the
#                          path itself, not what lies below it; a mount point
#                          of the module must be mounted: its owner is the
#                          mounted filesystem's root's), give the
#                          owner read, write and search access to a directory,
#                          flush the change to the disk (a power cut must not
#                          take it back) and read the owner back; for a
#                          configuration file only the group changes, to
#                          USER's login group with read access: the owner
#                          stays and only the owner may write
#
# What a line names: a device path (or LABEL=/UUID= when udev's link for it
# exists under /dev/disk/) is the device the mount must show, resolved; for a
# bind mount of a mount point, the device mounted there; anything else (a
# tmpfs, a label udev has no link for, an image file mounted through a loop
# device) is not compared.
#
# A mount point of the module that nothing is mounted on is a plain directory
# of the root filesystem: a share or export that still points there (a disk
# gone or replaced, a label not found at boot, the time before the module's
# next refresh) would take a client's recordings onto the system disk. So
# such a directory is kept immutable and empty (chattr +i): writes into it
# fail, and the filesystem mounted on it covers it (a mount on an immutable
# directory works, and the mounted root is not immutable). This holds for
# the volumes' mount points /mnt/zorv/S.V and /nfsS.V. create sets the
# attribute, umount sets it on the directory it leaves uncovered (so the
# directories of an older installation get it at their first create or
# unmount), and only remove clears it, to remove the directory. Where the
# root filesystem does not support the attribute (tmpfs, overlay), this is
# said once (on stderr; /run/networkstorage/immutable.unsupported remembers
# it) and the directory stays as it is.
#
# create and remove accept only the module's own mount points: paths under
# /mnt/zorv/ and /nfs<slot>.<volume>. changeowner accepts those and the
# configuration files the module hands to the admin user: /etc/samba/smb.conf,
# /etc/exports and their .nk and .bak files. Paths must be absolute, without
# "." or ".." components; a symbolic link is never followed by changeowner.
#
# Every path lies under $NK_SYSTEM_ROOT (unset: /): the fstab read by mount,
# the mount point, and a source that is a path (a bind mount's directory, a
# device node). Other sources (LABEL=..., UUID=...) are passed to mount as
# they stand. Whether a path is mounted is asked of the kernel, for the
# resolved path. Exit code 0 on success; otherwise a message on stderr and a
# non-zero exit code.

set -u
umask 022
export LC_ALL=C

# The helpers the scripts share lie beside this script's own file (links to
# the script or to its directory are followed), not where the caller is.
# Only a link to the script itself needs resolving (a program the less: the
# scripts run once per line of a rewritten file).
NK_SELF=${BASH_SOURCE[0]}
[[ $NK_SELF == */* ]] || NK_SELF=./$NK_SELF
if [[ -L $NK_SELF ]]; then NK_SELF=$(realpath -e -- "$NK_SELF") || exit 1; fi
# shellcheck source-path=SCRIPTDIR source=nk-common.sh
. "${NK_SELF%/*}/nk-common.sh" || exit 1

RE_SKIP='^[[:space:]]*(#|$)'

# check_path PATH: sets P (PATH without trailing slashes) and RP (resolved).
check_path() {
  local p=$1 c comps
  case $p in
  *$'\n'* | *$'\r'*) die "path holds a line break: refused" ;;
  /*) ;;
  *) die "not an absolute path: $p" ;;
  esac
  while [[ $p == ?*/ ]]; do p=${p%/}; done
  IFS=/ read -r -a comps <<<"${p#/}"
  for c in "${comps[@]}"; do
    case $c in
    . | ..) die "path holds '.' or '..': $p" ;;
    esac
  done
  P=$p
  RP=$ROOT$p
}

own_mount_point() { [[ $1 == /mnt/zorv/?* || $1 =~ $RE_NK_NFS_DIR ]]; }

need_own_mount_point() {
  own_mount_point "$P" || die "not a mount point of the storage module: $P"
}

mounted() { mountpoint -q -- "$1" 2>/dev/null; }

# immutable DIR: DIR (a volume's mount point with nothing mounted on it)
# refuses writes. A filesystem without the attribute is said once and passed.
immutable() {
  local msg unsupported=$ROOT/run/networkstorage/immutable.unsupported
  msg=$(chattr +i -- "$1" 2>&1) && return 0
  [[ -e $unsupported ]] && return 0
  note "cannot make $P immutable ($msg): while nothing is mounted there, writes into it land on the root filesystem"
  mkdir -p -- "${unsupported%/*}" 2>/dev/null && : >"$unsupported"
  return 0
}

# mutable DIR: DIR loses the attribute (to be removed).
mutable() { chattr -i -- "$1" 2>/dev/null || true; }

# decode FIELD: DEC = FIELD with fstab's \040, \011, \012 and \134 undone.
decode() {
  local s=$1
  s=${s//\\040/ }
  s=${s//\\011/$'\t'}
  s=${s//\\012/$'\n'}
  s=${s//\\134/\\}
  DEC=$s
}

op_query() {
  check_path "$1"
  if ! mounted "$RP"; then
    note "$P is not a mount point"
    exit 1
  fi
  local info
  info=$(findmnt -r -n -o SOURCE,FSTYPE,OPTIONS --mountpoint "$RP" 2>/dev/null)
  printf '%s %s\n' "$P" "${info##*$'\n'}"
}

op_create() {
  check_path "$1"
  need_own_mount_point
  if [[ -L $RP ]]; then die "$P is a symbolic link"; fi
  mkdir -p -- "$RP" || die "cannot create $P"
  # A mounted filesystem's root stays as it is: only the directory beneath.
  if nk_mount_dir "$P" && ! mounted "$RP"; then immutable "$RP"; fi
}

op_remove() {
  check_path "$1"
  need_own_mount_point
  [[ -e $RP || -L $RP ]] || return 0
  [[ -d $RP && ! -L $RP ]] || die "$P is not a directory"
  ! mounted "$RP" || die "$P is mounted"
  mutable "$RP"
  if ! rmdir -- "$RP"; then
    immutable "$RP"
    die "cannot remove $P (not empty?)"
  fi
}

# fstab_line: sets LINE (the fields of the last /etc/fstab line for $P,
# empty when there is none).
fstab_line() {
  local fstab=$ROOT/etc/fstab line f mp
  LINE=()
  [[ -r $fstab ]] || die "cannot read /etc/fstab"
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line%$'\r'} # a CRLF line end
    [[ $line =~ $RE_SKIP ]] && continue
    read -r -a f <<<"$line"
    ((${#f[@]} >= 3)) || continue
    decode "${f[1]}"
    mp=$DEC
    while [[ $mp == ?*/ ]]; do mp=${mp%/}; done
    if [[ $mp == "$P" ]]; then LINE=("${f[@]}"); fi
  done <"$fstab"
}

# system_path PATH: SYS = PATH resolved as the system sees it (without
# $ROOT), whether PATH was given with $ROOT or without; its last components
# need not exist.
system_path() {
  local p=$1
  if [[ -n $ROOT && $p == "$ROOT"/* ]]; then p=${p#"$ROOT"}; fi
  p=$(realpath -m -- "$ROOT$p") || p=$1
  if [[ -n $ROOT && $p == "$ROOT"/* ]]; then p=${p#"$ROOT"}; fi
  SYS=$p
}

# source_of DIR: SRC_AT = the source of what is mounted at DIR (the last
# mount there), without the "[/subdirectory]" of a bind mount; empty when DIR
# is no mount point.
source_of() {
  local info
  SRC_AT=
  mounted "$1" || return 0
  info=$(findmnt -r -n -o SOURCE,FSTYPE,OPTIONS --mountpoint "$1" 2>/dev/null)
  info=${info##*$'\n'}
  info=${info%% *}
  info=${info//\\x20/ }
  SRC_AT=${info%%\[*}
}

# udev_name TEXT: UDEV = TEXT as udev names its links (characters outside
# A-Z a-z 0-9 # + - . : = @ _ as \xNN).
udev_name() {
  local s=$1 c i out=
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    if [[ $c == [A-Za-z0-9#+.:=@_-] ]]; then
      out+=$c
    else
      printf -v c '\\x%02x' "'$c"
      out+=$c
    fi
  done
  UDEV=$out
}

# expected_source SRC OPTIONS: WANT = what the mount table must show for a
# mount of SRC (the fstab line's first field, decoded) with OPTIONS; empty
# when it cannot be told.
expected_source() {
  local src=$1 opts=",$2," link=
  WANT=
  if [[ $opts == *,bind,* ]]; then
    source_of "$ROOT$src"
    WANT=$SRC_AT
    if [[ $WANT == /* ]]; then
      system_path "$WANT"
      WANT=$SYS
    fi
    return 0
  fi
  case $src in
  LABEL=*)
    udev_name "${src#LABEL=}"
    link=$ROOT/dev/disk/by-label/$UDEV
    ;;
  UUID=*)
    udev_name "${src#UUID=}"
    link=$ROOT/dev/disk/by-uuid/$UDEV
    ;;
  /*) [[ -b $ROOT$src ]] && link=$ROOT$src ;;
  *) WANT=$src ;;
  esac
  if [[ -n $link && -e $link ]]; then
    system_path "$link"
    WANT=$SYS
  fi
}

# check_source SRC OPTIONS: dies unless $P is mounted from what SRC names.
check_source() {
  expected_source "$1" "$2"
  [[ -n $WANT ]] || return 0
  source_of "$RP"
  local got=$SRC_AT
  if [[ $got == /* ]]; then
    system_path "$got"
    got=$SYS
  fi
  [[ $got == "$WANT" ]] || die "$P is mounted from $got, not from $WANT ($1)"
}

op_mount() {
  check_path "$1"
  fstab_line
  if ((${#LINE[@]} == 0)); then
    mounted "$RP" || die "no /etc/fstab line for $P"
    note "$P is already mounted"
    return 0
  fi
  local src type opts dev
  decode "${LINE[0]}"
  src=$DEC
  decode "${LINE[2]}"
  type=$DEC
  decode "${LINE[3]-defaults}"
  opts=$DEC
  if mounted "$RP"; then
    check_source "$src" "$opts"
    note "$P is already mounted"
    return 0
  fi
  [[ -d $RP ]] || die "mount point $P does not exist"
  dev=$src
  [[ $dev != /* ]] || dev=$ROOT$dev
  mount -t "$type" -o "$opts" -- "$dev" "$RP" || die "mount of $P failed"
  mounted "$RP" || die "mount of $P reported success, but nothing is mounted there: $src was not found"
  check_source "$src" "$opts"
}

op_umount() {
  check_path "$1"
  if ! mounted "$RP"; then
    note "$P is not mounted"
    if nk_mount_dir "$P" && [[ -d $RP && ! -L $RP ]]; then immutable "$RP"; fi
    return 0
  fi
  source_of "$RP"
  SYS=
  [[ $SRC_AT != /* ]] || system_path "$SRC_AT"
  if [[ $SYS == /dev/* && ! -e $ROOT$SYS && ! -L $ROOT$SYS ]]; then
    umount -l -- "$RP" || die "lazy umount of $P failed"
    note "$P was mounted from $SYS, which has gone: unmounted lazily"
  else
    umount -- "$RP" || die "umount of $P failed"
  fi
  # The directory uncovered takes no writes (nothing else mounted there).
  if nk_mount_dir "$P" && [[ -d $RP && ! -L $RP ]] && ! mounted "$RP"; then immutable "$RP"; fi
}

op_changeowner() {
  local user=$1 config=
  check_path "$2"
  case $P in
  /etc/samba/smb.conf | /etc/samba/smb.conf.nk | /etc/samba/smb.conf.bak) config=1 ;;
  /etc/exports | /etc/exports.nk | /etc/exports.bak) config=1 ;;
  *) need_own_mount_point ;;
  esac
  case $user in
  '' | -* | *:* | *[[:space:]]*) die "not a user name: $user" ;;
  esac
  # The user's id and login group, in one question to the user database
  # ("uid=N(NAME) gid=M(GROUP) ...": the name holds no blank).
  local ids uid gid re='^uid=([0-9]+)(\([^ ]*\))? gid=([0-9]+)'
  ids=$(id -- "$user" 2>/dev/null) || die "no such user: $user"
  [[ $ids =~ $re ]] || die "cannot read the ids of $user: $ids"
  uid=${BASH_REMATCH[1]}
  gid=${BASH_REMATCH[3]}
  [[ -e $RP ]] || die "no such file or directory: $P"
  [[ ! -L $RP ]] || die "$P is a symbolic link"
  # The directory beneath a mount point stays root's and immutable.
  [[ -n $config ]] || mounted "$RP" || die "$P is not mounted: its owner is the mounted filesystem's"
  if [[ -n $config ]]; then
    # smbd and the NFS server run these files as root: whoever may write them
    # may run anything as root. The user gets them to read, through its login
    # group; the owner stays as it is and nobody but the owner writes.
    chgrp -- "+$gid" "$RP" || die "cannot change the group of $P"
    chmod g+r,g-w,o-w -- "$RP" || die "cannot change the mode of $P"
    return 0
  fi
  chown -- "$user:" "$RP" || die "cannot change the owner of $P"
  if [[ -d $RP ]]; then chmod u+rwx -- "$RP" || die "cannot change the mode of $P"; fi
  # The inode's change reaches the disk before the publication counts.
  sync -- "$RP" || die "cannot flush the owner of $P to the disk"
  local want=$uid:$gid got
  got=$(stat -c '%u:%g' -- "$RP") || die "cannot read the owner of $P back"
  [[ $got == "$want" ]] || die "$P is owned by $got after the change, not by $want"
}

set_root
(($# >= 1)) || die "usage: $PROG query|create|mount|umount|remove PATH, or changeowner USER PATH"
OP=$1
shift
case $OP in
query) nargs 1 $# && op_query "$1" ;;
create) nargs 1 $# && op_create "$1" ;;
mount) nargs 1 $# && op_mount "$1" ;;
umount) nargs 1 $# && op_umount "$1" ;;
remove) nargs 1 $# && op_remove "$1" ;;
changeowner) nargs 2 $# && op_changeowner "$1" "$2" ;;
*) die "unknown operation: $OP" ;;
esac
