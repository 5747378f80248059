#!/bin/bash
#
# nkstat.sh PATH - tells the storage module whether PATH exists.
#
# When PATH exists, prints one line: "PATH: TYPE, owner USER:GROUP (UID:GID),
# mode MODE, size SIZE" and exits 0 (MODE: the permission bits in octal; the
# module reads owner and mode back from the numbers). When it does not, prints nothing on stdout, says so
# on stderr and exits 1. PATH must be absolute and lies under
# $NK_SYSTEM_ROOT (unset: /). A symbolic link counts when what it points to
# exists.

set -u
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

set_root

(($# == 1)) || die "usage: $PROG PATH"
path=$1
case $path in
*$'\n'* | *$'\r'*) die "path holds a line break: refused" ;;
/*) ;;
*) die "not an absolute path: $path" ;;
esac

[[ -e $ROOT$path ]] || die "no such file or directory: $path"
info=$(stat -L -c '%F, owner %U:%G (%u:%g), mode %a, size %s' -- "$ROOT$path") || die "cannot stat $path"
printf '%s: %s\n' "$path" "$info"
