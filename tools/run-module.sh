#!/usr/bin/env bash
# The module's main job: installs what is missing, builds the network storage
# module and its reference host, nkhost, and runs them.
#
# By default on the demo server: a virtual Debian 12 storage server (vm/,
# booted with qemu) with data disks in numbered slots, where nkhost runs the
# module, shows its status table, publishes a volume of each kind (Samba,
# NFS, iSCSI) and leaves the server running for you to explore:
#
#   tools/run-module.sh                 boot the demo server, left running
#   tools/run-module.sh --to-end        the same demo, the server stopped at
#                                       its end
#   tools/run-module.sh exec nkhost status
#                                       a command inside the running server
#   tools/run-module.sh stop            stop the demo server
#
# On this machine itself, without changing it: the module reads what it
# finds (mount table, smb.conf, exports, tgt targets, slot disks) and shows
# its module information and full status.
#
#   tools/run-module.sh --this-machine                 status, then stop
#   tools/run-module.sh --this-machine --raw status    the same as XML
#   tools/run-module.sh --this-machine -l 0 serve      keep it running, every
#                                       log line shown, commands on standard
#                                       input; Ctrl-C ends
#
# After --this-machine come nkhost's options and command (nkhost --help);
# without any, "status". It installs only what building the module and
# nkhost needs (tools/install-deps.sh --build-only, which names the packages
# before it installs them; none of them starts a service), never the storage
# servers: what is not installed here the module reports as missing. The
# module's working directory is a fresh temporary directory (its
# networkstorage.xml goes there). Everything that would change the system is
# refused on the way: the helper scripts may only read, and service,
# tgt-admin, tgtadm and exportfs may only report; parted, mkfs.ext4, wipefs,
# fuser, mount and umount are not run at all. A refused program fails, and
# the module reports that failure as it would any other.
#
# The demo's build goes to build-vm/, the other's to ${NK_OUT:-out}/module.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

case ${1:-} in
  -h | --help)
    sed -n '2,39p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
if [[ ${1:-} != --this-machine ]]; then
  if [[ ${1:-} != exec && ${1:-} != stop ]]; then tools/install-deps.sh --vm; fi
  exec bash vm/demo.sh "$@"
fi
shift
build=${NK_OUT:-$root/out}/module

tools/install-deps.sh --build-only
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target nkhost >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/nk-run-module.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/scripts" "$work/guard"

# guard_script NAME OPERATION... : the module's helper script NAME, limited to
# the given operations (its first argument).
guard_script() {
  name=$1
  shift
  operations=$*
  {
    echo '#!/bin/sh'
    # shellcheck disable=SC2016 # written into the wrapper as it stands
    echo 'case "${1-}" in'
    echo "  ${operations// /|}) exec \"$root/scripts/$name\" \"\$@\" ;;"
    echo "  *) echo \"run-module.sh: refused 'scripts/$name \$*': this run changes nothing\" >&2; exit 1 ;;"
    echo 'esac'
  } >"$work/scripts/$name"
  chmod 755 "$work/scripts/$name"
}

# guard_tool NAME PATTERN : the installed tool NAME, run only when its
# arguments match the shell pattern; not installed: nothing to guard.
guard_tool() {
  name=$1
  pattern=$2
  real=$(command -v "$name" 2>/dev/null || true)
  [ -n "$real" ] || return 0
  {
    echo '#!/bin/sh'
    echo 'case "$*" in'
    echo "  $pattern) exec \"$real\" \"\$@\" ;;"
    echo "  *) echo \"run-module.sh: refused '$name \$*': this run changes nothing\" >&2; exit 1 ;;"
    echo 'esac'
  } >"$work/guard/$name"
  chmod 755 "$work/guard/$name"
}

guard_script nksmb.sh readconfig readcomments
guard_script targetsconfigurator.sh -r
guard_script networkstorage_nkfstab.sh read
guard_script nkmount.sh query
guard_script nkstat.sh '*'
guard_script nkexports.sh never-allowed
guard_script rmfs.sh never-allowed

guard_tool service '*" status"'
guard_tool tgt-admin '-s|--show'
guard_tool tgtadm '--version'
guard_tool exportfs '-v'
for tool in parted mkfs.ext4 wipefs fuser mount umount; do
  guard_tool "$tool" 'never-allowed'
done

[ $# -gt 0 ] || set -- status
PATH="$work/guard:$PATH" "$build/nkhost/nkhost" -C "$work" "$@"
