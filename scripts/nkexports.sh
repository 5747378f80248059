#!/bin/sh
# nkexports.sh - rewrites /etc/exports for the storage module. The front end
# the host runs: plain one-line calls are written here, everything else is
# done by nkexports-full.sh (see the end of the file).

set -u
umask 022

fail() {
  printf 'nkexports.sh: %s\n' "$1" >&2
  exit 1
}

# The temporary file, under an absolute root.
case ${NK_SYSTEM_ROOT:-/} in
/) nk=/etc/exports.nk ;;
/*) nk=$NK_SYSTEM_ROOT/etc/exports.nk ;;
*) nk= ;;
esac

case ${1-}:$# in
create:1)
  if [ -d "${nk%/*}" ]; then
    : >"$nk" || fail "cannot create /etc/exports.nk"
    exit 0
  fi
  ;;
esac

# A path and at least one client HOST(OPTIONS), separated by blanks and
# made of letters, digits and / . _ , : = @ * - only.
case ${1-}:$# in
addentry:2)
  case $2 in
  *[!A-Za-z0-9/._,:=@*\(\)\ -]* | [!/]*) ;;
  *)
    unset IFS
    set -f
    clients=
    for word in $2; do
      case $clients:$word in
      :*) clients=none ;;
      *:*'('*'('* | *:*')'*')'* | *:*')'*'('*)
        clients=bad
        break
        ;;
      *:?*'('*')') clients=some ;;
      *)
        clients=bad
        break
        ;;
      esac
    done
    set +f
    case $clients in
    some)
      if [ -f "$nk" ]; then
        printf '%s\n' "$2" >>"$nk" || fail "cannot write /etc/exports.nk"
        exit 0
      fi
      ;;
    esac
    ;;
  esac
  ;;
esac

# Everything else, in bash, beside this file (links to the script or to its
# directory are followed).
case $0 in
*/*) self=$0 ;;
*) self=./$0 ;;
esac
if [ -L "$self" ]; then self=$(realpath -e -- "$self") || exit 1; fi
exec "${self%/*}/nkexports-full.sh" "$@"

# The host runs this script once for every export of a rewrite of
# /etc/exports. So what most of those calls need stands first, in POSIX sh
# run by /bin/sh, starting no program; and the shell reads no further than
# it runs. A plain call of create or addentry (as described above, with the
# root absolute and, but for create, the temporary file there) passes every
# check nkexports-full.sh makes and is written as it writes it; a write that
# fails ends the script with exit code 1. Every other call (the merge, lines
# with other characters or forms, refusals, a missing temporary file or
# directory) goes to nkexports-full.sh, which checks it all and describes
# the operations.
