#!/bin/sh
#
# nkstat.sh PATH - tells the storage module whether PATH exists.
#
# When PATH exists, prints one line: "PATH: TYPE, owner USER:GROUP (UID:GID),
# mode MODE, size SIZE" and exits 0 (MODE: the permission bits in octal; the
# module reads owner and mode back from the numbers). When it does not, prints nothing on stdout, says so
# on stderr and exits 1. PATH must be absolute and lies under
# $NK_SYSTEM_ROOT (unset: /). A symbolic link counts when what it points to
# exists.
#
# The module asks this after every change it makes, so it is POSIX sh run by
# /bin/sh, and stat the one program it starts.

set -u
LC_ALL=C
export LC_ALL

die() {
  printf 'nkstat.sh: %s\n' "$1" >&2
  exit 1
}

root=${NK_SYSTEM_ROOT:-/}
case $root in
/*) ;;
*) die "NK_SYSTEM_ROOT is not an absolute path: $root" ;;
esac
[ -d "$root" ] || die "NK_SYSTEM_ROOT is not a directory: $root"
while :; do
  case $root in
  */) root=${root%/} ;;
  *) break ;;
  esac
done

[ $# -eq 1 ] || die "usage: nkstat.sh PATH"
path=$1
case $path in
*[[:cntrl:]]*)
  # Only such a path has the carriage return made (a program start).
  nl='
'
  cr=$(printf '\r')
  case $path in
  *"$nl"* | *"$cr"*) die "path holds a line break: refused" ;;
  esac
  ;;
esac
case $path in
/*) ;;
*) die "not an absolute path: $path" ;;
esac

[ -e "$root$path" ] || die "no such file or directory: $path"
# The path stands in stat's format as it is: its "%" doubled.
format=''
rest=$path
while :; do
  case $rest in
  *%*)
    format=$format${rest%%\%*}%%
    rest=${rest#*%}
    ;;
  *) break ;;
  esac
done
exec stat -L -c "$format$rest: %F, owner %U:%G (%u:%g), mode %a, size %s" -- "$root$path"
