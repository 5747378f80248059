#!/bin/bash
#
# nkstat.sh PATH - tells the storage module whether PATH exists.
#
# When PATH exists, prints one line: "PATH: TYPE, owner USER:GROUP, mode MODE,
# size SIZE" and exits 0. When it does not, prints nothing on stdout, says so
# on stderr and exits 1. PATH must be absolute and lies under
# $NK_SYSTEM_ROOT (unset: /). A symbolic link counts when what it points to
# exists.

set -u
export LC_ALL=C

PROG=${0##*/}

die() {
  printf '%s: %s\n' "$PROG" "$*" >&2
  exit 1
}

r=${NK_SYSTEM_ROOT:-/}
[[ $r == /* ]] || die "NK_SYSTEM_ROOT is not an absolute path: $r"
[[ -d $r ]] || die "NK_SYSTEM_ROOT is not a directory: $r"
while [[ $r == */ ]]; do r=${r%/}; done

(($# == 1)) || die "usage: $PROG PATH"
path=$1
case $path in
*$'\n'* | *$'\r'*) die "path holds a line break: refused" ;;
/*) ;;
*) die "not an absolute path: $path" ;;
esac

[[ -e $r$path ]] || die "no such file or directory: $path"
info=$(stat -L -c '%F, owner %U:%G, mode %a, size %s' -- "$r$path") || die "cannot stat $path"
printf '%s: %s\n' "$path" "$info"
