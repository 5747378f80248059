#!/bin/bash
# The demo server inside the VM: shows the storage the module finds, splits
# the big disk in two, publishes one volume of each kind, shows the storage
# again, and then serves vm/demo.sh's commands until it is stopped
# (with --to-end it stops right away).
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=vm/guest/lib.sh
. "$here/lib.sh"
prepare_workdir

# Each table's parameter blocks are shown when they changed since the table
# before (vm/guest/fold-parameters.sh).
blocks=$(mktemp -d)
show() {
  printf '\n$ nkhost %s\n' "$*"
  nk "$@" | bash "$here/fold-parameters.sh" "$blocks"
  return "${PIPESTATUS[0]}"
}
echo "The virtual storage server is up: slot 1 holds the system disk, slots 3, 4"
echo "and 5 hold empty data disks. The module runs under the reference host."
show status
show repartition 3 2
show repartition 4 1
show publish 3 1 samba
show publish 3 2 nfs --address 127.0.0.1
show publish 4 1 iscsi --address 127.0.0.1
show status
touch "$NKVM_RESULTS/demo-ready"
if [[ ${1:-} == --to-end ]]; then
  exit 0
fi
exec bash "$here/serve.sh"
