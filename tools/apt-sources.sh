#!/usr/bin/env bash
# Prints this machine's apt source files, one per line, for mmdebstrap to
# read itself: the fresh roots of the tests get their packages from the same
# mirrors as this machine, read at run time. Exits 1 when there is none.
set -uo pipefail
found=0
if [[ -f /etc/apt/sources.list ]] && grep -Eq '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
  echo /etc/apt/sources.list
  found=1
fi
for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $file ]] || continue
  echo "$file"
  found=1
done
((found == 1))
