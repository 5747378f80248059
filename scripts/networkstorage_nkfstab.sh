#!/bin/sh
# networkstorage_nkfstab.sh - reads and rewrites /etc/fstab for the storage
# module. The front end the host runs: plain one-line calls are written
# here, everything else is done by networkstorage_nkfstab-full.sh (see the
# end of the file).

set -u
umask 022

fail() {
  printf 'networkstorage_nkfstab.sh: %s\n' "$1" >&2
  exit 1
}

# The temporary file, under an absolute root.
case ${NK_SYSTEM_ROOT:-/} in
/) nk=/etc/fstab.nk ;;
/*) nk=$NK_SYSTEM_ROOT/etc/fstab.nk ;;
*) nk= ;;
esac

case ${1-}:$# in
create:1)
  if [ -d "${nk%/*}" ]; then
    : >"$nk" || fail "cannot create /etc/fstab.nk"
    exit 0
  fi
  ;;
esac

# Into the temporary file: device, mount point, type and options made of
# letters, digits and / = . _ , : @ + - only (nothing to escape), dump and
# pass decimal, none of them empty.
case ${1-}:$#:${2-} in
addentry:8:/etc/fstab.nk)
  case $3$4$5$6:$7$8 in
  *[!A-Za-z0-9/=._,:@+-]*:* | *:*[!0-9]*) ;;
  *)
    case " $3 $4 $5 $6 $7 $8 " in
    *"  "*) ;;
    *)
      if [ -f "$nk" ]; then
        printf '%s\n' "$3 $4 $5 $6 $7 $8" >>"$nk" || fail "cannot write /etc/fstab.nk"
        exit 0
      fi
      ;;
    esac
    ;;
  esac
  ;;
esac

# The directory of this file (links to the script or to its directory are
# followed), where the rest of the script lies.
case $0 in
*/*) self=$0 ;;
*) self=./$0 ;;
esac
if [ -L "$self" ]; then self=$(realpath -e -- "$self") || exit 1; fi

# The reading, under a root that is a directory: one pass of awk, which
# prints the entries when the list of what the module saw stays as it is;
# when that list must be written (or the mount table cannot be read), the
# bash part reads again and does it all.
case ${1-}:$# in
read:1)
  if [ -n "$nk" ] && [ -d "${NK_SYSTEM_ROOT:-/}" ]; then
    root=${nk%/etc/fstab.nk}
    LC_ALL=C
    export LC_ALL
    awk -f "${self%/*}/nkfstab.awk" "$root/etc/fstab" "$root/proc/mounts" \
      "$root/run/networkstorage/fstab.known"
    rc=$?
    [ "$rc" -eq 3 ] || exit "$rc"
  fi
  ;;
esac

# Everything else, in bash, beside this file.
exec "${self%/*}/networkstorage_nkfstab-full.sh" "$@"

# The host runs this script once for every line of a rewrite of /etc/fstab.
# So what most of those calls need stands first, in POSIX sh run by
# /bin/sh, starting no program; and the shell reads no further than it
# runs. A plain call of create or addentry (as described above, with the
# root absolute and, but for create, the temporary file there) passes every
# check networkstorage_nkfstab-full.sh makes and is written as it writes it;
# a write that fails ends the script with exit code 1. The reading runs
# nkfstab.awk beside it, and goes on to networkstorage_nkfstab-full.sh only
# when the list of what the module saw must change. Every other call (the
# merge, fields to escape or to refuse, a missing temporary file or
# directory) goes to networkstorage_nkfstab-full.sh, which checks it all and
# describes the operations.
