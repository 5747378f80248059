#!/bin/bash
#
# nkmount.sh - mount points of the storage module.
#
# The host runs this script on the module's behalf, one operation per call:
#
#   query PATH             print "PATH SOURCE TYPE OPTIONS" when PATH is a
#                          mount point (exit 0); exit 1 when it is not
#   create PATH            create the mount point directory PATH (and its
#                          parents); an existing directory is fine
#   mount PATH             mount PATH as its /etc/fstab line says (the last
#                          line for that mount point counts); a PATH that is
#                          already a mount point is left as it is
#   umount PATH            unmount PATH; a PATH that is not a mount point is
#                          fine
#   remove PATH            remove the empty mount point directory PATH (never
#                          a mounted or non-empty one); a missing one is fine
#   changeowner USER PATH  make USER and USER's login group own PATH (the
#                          path itself, not what lies below it); for a
#                          configuration file only the group changes, to
#                          USER's login group with read access: the owner
#                          stays and only the owner may write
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

RE_NFS='^/nfs[0-9]+\.[0-9]+$'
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

own_mount_point() { [[ $1 == /mnt/zorv/?* || $1 =~ $RE_NFS ]]; }

need_own_mount_point() {
  own_mount_point "$P" || die "not a mount point of the storage module: $P"
}

mounted() { mountpoint -q -- "$1" 2>/dev/null; }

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
  info=$(findmnt -r -n -o SOURCE,FSTYPE,OPTIONS --mountpoint "$RP" 2>/dev/null | tail -n 1)
  printf '%s %s\n' "$P" "$info"
}

op_create() {
  check_path "$1"
  need_own_mount_point
  if [[ -L $RP ]]; then die "$P is a symbolic link"; fi
  mkdir -p -- "$RP" || die "cannot create $P"
}

op_remove() {
  check_path "$1"
  need_own_mount_point
  [[ -e $RP || -L $RP ]] || return 0
  [[ -d $RP && ! -L $RP ]] || die "$P is not a directory"
  ! mounted "$RP" || die "$P is mounted"
  rmdir -- "$RP" || die "cannot remove $P (not empty?)"
}

op_mount() {
  check_path "$1"
  if mounted "$RP"; then
    note "$P is already mounted"
    return 0
  fi
  local fstab=$ROOT/etc/fstab line f found=() mp
  [[ -r $fstab ]] || die "cannot read /etc/fstab"
  while IFS= read -r line || [[ -n $line ]]; do
    [[ $line =~ $RE_SKIP ]] && continue
    read -r -a f <<<"$line"
    ((${#f[@]} >= 3)) || continue
    decode "${f[1]}"
    mp=$DEC
    while [[ $mp == ?*/ ]]; do mp=${mp%/}; done
    if [[ $mp == "$P" ]]; then found=("${f[@]}"); fi
  done <"$fstab"
  ((${#found[@]})) || die "no /etc/fstab line for $P"
  local src type opts
  decode "${found[0]}"
  src=$DEC
  [[ $src != /* ]] || src=$ROOT$src
  decode "${found[2]}"
  type=$DEC
  decode "${found[3]-defaults}"
  opts=$DEC
  [[ -d $RP ]] || die "mount point $P does not exist"
  mount -t "$type" -o "$opts" -- "$src" "$RP" || die "mount of $P failed"
}

op_umount() {
  check_path "$1"
  if ! mounted "$RP"; then
    note "$P is not mounted"
    return 0
  fi
  umount -- "$RP" || die "umount of $P failed"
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
  id -u -- "$user" >/dev/null 2>&1 || die "no such user: $user"
  [[ -e $RP ]] || die "no such file or directory: $P"
  [[ ! -L $RP ]] || die "$P is a symbolic link"
  if [[ -n $config ]]; then
    # smbd and the NFS server run these files as root: whoever may write them
    # may run anything as root. The user gets them to read, through its login
    # group; the owner stays as it is and nobody but the owner writes.
    chgrp -- "$(id -gn -- "$user")" "$RP" || die "cannot change the group of $P"
    chmod g+r,g-w,o-w -- "$RP" || die "cannot change the mode of $P"
    return 0
  fi
  chown -- "$user:" "$RP" || die "cannot change the owner of $P"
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
