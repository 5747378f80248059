#!/bin/sh
# nksmb.sh - reads and rewrites the Samba configuration for the storage
# module. The front end the host runs: plain one-line calls are written
# here, everything else is done by nksmb-full.sh (see the end of the file).

set -u
umask 022

fail() {
  printf 'nksmb.sh: %s\n' "$1" >&2
  exit 1
}

# The temporary file, under an absolute root.
case ${NK_SYSTEM_ROOT:-/} in
/) nk=/etc/samba/smb.conf.nk ;;
/*) nk=$NK_SYSTEM_ROOT/etc/samba/smb.conf.nk ;;
*) nk= ;;
esac

case ${1-}:$# in
create:1)
  if [ -d "${nk%/*}" ]; then
    : >"$nk" || fail "cannot create /etc/samba/smb.conf.nk"
    exit 0
  fi
  ;;
esac

# A key that starts and ends with a letter or digit and holds no "=", a
# value that ends in neither a backslash nor white space, neither holding a
# control character.
case ${1-}:$# in
addentry:3)
  if [ -f "$nk" ]; then
    case $2 in
    '' | *[=[:cntrl:]]* | [!A-Za-z0-9]* | *[!A-Za-z0-9]) ;;
    *)
      case $3 in
      *[[:cntrl:]]* | *[\\[:space:]]) ;;
      *)
        printf '\t%s = %s\n' "$2" "$3" >>"$nk" || fail "cannot write /etc/samba/smb.conf.nk"
        exit 0
        ;;
      esac
      ;;
    esac
  fi
  ;;
esac

case ${1-}:$# in
addcomment:2)
  if [ -f "$nk" ]; then
    case $2 in
    *[[:cntrl:]]*) ;;
    '#'* | ';'*)
      printf '%s\n' "$2" >>"$nk" || fail "cannot write /etc/samba/smb.conf.nk"
      exit 0
      ;;
    esac
  fi
  ;;
esac

# A name that starts with a letter or digit, without "[", "]" or a control
# character.
case ${1-}:$# in
addsection:2)
  if [ -f "$nk" ]; then
    case $2 in
    '' | *[][[:cntrl:]]* | [!A-Za-z0-9]*) ;;
    *)
      printf '[%s]\n' "$2" >>"$nk" || fail "cannot write /etc/samba/smb.conf.nk"
      exit 0
      ;;
    esac
  fi
  ;;
esac

# The directory of this file (links to the script or to its directory are
# followed), where the rest of the script lies.
case $0 in
*/*) self=$0 ;;
*) self=./$0 ;;
esac
if [ -L "$self" ]; then self=$(realpath -e -- "$self") || exit 1; fi

# The readings of smb.conf, under a root that is a directory: one pass of
# awk, as nksmb-full.sh runs it; a missing file reads as empty.
case ${1-}:$# in
readconfig:1 | readcomments:1)
  if [ -n "$nk" ] && [ -d "${NK_SYSTEM_ROOT:-/}" ]; then
    [ -f "${nk%.nk}" ] || exit 0
    LC_ALL=C
    export LC_ALL
    exec awk -v op="$1" -f "${self%/*}/nksmb.awk" "${nk%.nk}"
  fi
  ;;
esac

# Everything else, in bash, beside this file.
exec "${self%/*}/nksmb-full.sh" "$@"

# The host runs this script once for every line of a rewrite of smb.conf.
# So what most of those calls need stands first, in POSIX sh run by
# /bin/sh, starting no program; and the shell reads no further than it
# runs. A plain call of create, addentry, addcomment or addsection (as
# described above, with the root absolute and, but for create, the
# temporary file there) passes every check nksmb-full.sh makes and is
# written as nksmb-full.sh writes it; a write that fails ends the script
# with exit code 1. The readings (readconfig, readcomments) run the awk
# program nksmb-full.sh runs for them. Every other call (the merges, values
# with other characters, refusals, a missing temporary file or directory)
# goes to nksmb-full.sh, which checks it all and describes the operations.
