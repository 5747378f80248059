#!/bin/sh
# targetsconfigurator.sh - reads and rewrites the tgt targets configuration
# for the storage module. The front end the host runs: plain one-line calls
# are written here, everything else is done by targetsconfigurator-full.sh
# (see the end of the file).

set -u
umask 022

fail() {
  printf 'targetsconfigurator.sh: %s\n' "$1" >&2
  exit 1
}

# The temporary file, under an absolute root.
case ${NK_SYSTEM_ROOT:-/} in
/) nk=/etc/tgt/targets.conf.nk ;;
/*) nk=$NK_SYSTEM_ROOT/etc/tgt/targets.conf.nk ;;
*) nk= ;;
esac

case ${1-}:$# in
-c:1)
  if [ -d "${nk%/*}" ]; then
    : >"$nk" || fail "cannot create targets.conf.nk"
    exit 0
  fi
  ;;
esac

# One of the module's targets: name and backing store of letters, digits
# and . _ : / @ , = + - only, an ACL of ALL or of one initiator (no ",").
case ${1-}:$# in
-t:4)
  if [ -f "$nk" ]; then
    case $2 in
    iqn.vozizoduvivod:disk*)
      case $2$3 in
      *[!A-Za-z0-9._:/@,=+-]*) ;;
      *)
        case $4 in
        *[!A-Za-z0-9._:/@=+-]*) ;;
        *)
          {
            printf '<target %s>\n' "$2"
            case $3 in
            /*) printf '\tbacking-store %s\n' "$3" ;;
            esac
            case $4 in
            '' | ALL) ;;
            *) printf '\tinitiator-address %s\n' "$4" ;;
            esac
            printf '</target>\n'
          } >>"$nk" || fail "cannot write targets.conf.nk"
          exit 0
          ;;
        esac
        ;;
      esac
      ;;
    esac
  fi
  ;;
esac

# A line without a control character, "<" or ">" that is no parameter line
# (no "="), or whose key is letters, digits, "_", "." and "-" and the rest
# letters, digits and . _ : / @ , = + - only.
case ${1-}:$# in
-o:2)
  case $2 in
  *[\<\>[:cntrl:]]*) line= ;;
  *=*)
    case ${2%%=*}:${2#*=} in
    :* | *[!A-Za-z0-9._-]*:* | *:*[!A-Za-z0-9._:/@,=+-]*) line= ;;
    *) line=plain ;;
    esac
    ;;
  *) line=plain ;;
  esac
  case $line in
  plain)
    if [ -f "$nk" ]; then
      printf '%s\n' "$2" >>"$nk" || fail "cannot write targets.conf.nk"
      exit 0
    fi
    ;;
  esac
  ;;
esac

# A key of letters, digits, "_", "." and "-" that is none of tgt-admin's
# directives (in any case), a value of letters, digits and . _ : / @ , = + -
# only.
case ${1-}:$# in
-p:3)
  if [ -f "$nk" ]; then
    case $2 in
    '' | *[!A-Za-z0-9._-]*) ;;
    [Ii][Nn][Cc][Ll][Uu][Dd][Ee] | [Tt][Aa][Rr][Gg][Ee][Tt] | [Ii][Ss][Nn][Ss]* | \
      [Dd][Ee][Ff][Aa][Uu][Ll][Tt]-[Dd][Rr][Ii][Vv][Ee][Rr] | \
      [Ii][Gg][Nn][Oo][Rr][Ee]-[Ee][Rr][Rr][Oo][Rr][Ss] | \
      [Cc][Oo][Nn][Tt][Rr][Oo][Ll]-[Pp][Oo][Rr][Tt] | \
      [Ii][Nn][Cc][Oo][Mm][Ii][Nn][Gg][Dd][Ii][Ss][Cc][Oo][Vv][Ee][Rr][Yy][Uu][Ss][Ee][Rr] | \
      [Oo][Uu][Tt][Gg][Oo][Ii][Nn][Gg][Dd][Ii][Ss][Cc][Oo][Vv][Ee][Rr][Yy][Uu][Ss][Ee][Rr]) ;;
    *)
      case $3 in
      *[!A-Za-z0-9._:/@,=+-]*) ;;
      *)
        printf '%s=%s\n' "$2" "$3" >>"$nk" || fail "cannot write targets.conf.nk"
        exit 0
        ;;
      esac
      ;;
    esac
  fi
  ;;
esac

# The reading, under a root that is a directory: the live file's lines, each
# ended by a line feed, as targetsconfigurator-full.sh prints them; a missing
# file reads as empty.
case ${1-}:$# in
-r:1)
  if [ -n "$nk" ] && [ -d "${NK_SYSTEM_ROOT:-/}" ]; then
    [ -f "${nk%.nk}" ] || exit 0
    LC_ALL=C
    export LC_ALL
    exec awk '{ print }' "${nk%.nk}"
  fi
  ;;
esac

# Everything else, in bash, beside this file (links to the script or to its
# directory are followed).
case $0 in
*/*) self=$0 ;;
*) self=./$0 ;;
esac
if [ -L "$self" ]; then self=$(realpath -e -- "$self") || exit 1; fi
exec "${self%/*}/targetsconfigurator-full.sh" "$@"

# The host runs this script once for every line of a rewrite of the targets
# configuration. So what most of those calls need stands first, in POSIX sh
# run by /bin/sh, starting no program; and the shell reads no further than
# it runs. A plain call of -c, -t, -o or -p (as described above, with the
# root absolute and, but for -c, the temporary file there) passes every
# check targetsconfigurator-full.sh makes and is written as it writes it; a
# write that fails ends the script with exit code 1. The reading is one awk
# program. Every other call (the merge, values with other characters, a site's target, an
# ACL of several initiators, lines only the live file may hold, refusals, a
# missing temporary file or directory) goes to targetsconfigurator-full.sh,
# which checks it all and describes the options.
