#!/usr/bin/env bash
# Runs inside the virtual storage server (vm/run.sh): installs the amd64
# package with dpkg -i, as on a server that has its dependencies, and checks
# that the slot links are there and that nkhost loads the installed module
# and reports the slot disks. Prints one "ok - NAME" or "FAIL - NAME" line per
# check.
#
#   vm-package-checks.sh PACKAGE.deb [OUTPUT]     (OUTPUT: write the lines there)
set -uo pipefail
deb=$1
if (($# > 1)); then
  exec >"$2" 2>&1
fi
module=/usr/lib/x86_64-linux-gnu/networkstorage/libnetworkstorage.so
workdir=/var/lib/networkstorage
log=$(mktemp -d)

check() {
  local name=$1
  shift
  if "$@" >"$log/current" 2>&1; then
    echo "ok - $name"
  else
    echo "FAIL - $name"
    sed 's/^/    /' "$log/current" | tail -40
  fi
}

install_package() {
  dpkg -i "$deb"
}

slot_links() {
  udevadm settle
  ls -l /dev/disk/by-slot/
  local found
  found=$(find /dev/disk/by-slot/ -mindepth 1 -maxdepth 1 -name '[0-9]*' ! -name '*-part*' | wc -l)
  ((found > 0))
}

# The status names every slot disk but the OS disk (slot 1).
nkhost_status() {
  nkhost -m "$module" -C "$workdir" --timeout 300 status >"$log/status" 2>&1 ||
    { cat "$log/status"; return 1; }
  local link device
  for link in /dev/disk/by-slot/*; do
    [[ $link == *-part* || $(basename "$link") == 1 ]] && continue
    device=$(readlink -f "$link")
    grep -qF "$device" "$log/status" || { echo "$device of $link not in the status"; return 1; }
  done
}

check "dpkg -i installs the package" install_package
check "the slot links are there" slot_links
check "nkhost loads the installed module and reports the slot disks" nkhost_status
sed 's/^/    | /' "$log/status" 2>/dev/null | head -60
