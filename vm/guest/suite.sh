#!/bin/bash
# The suite inside the VM: vm/guest/suite.sh smoke|full
# Boot 1 runs the smoke checks, then the scenario, which reboots the VM
# (exit 100) as it needs and goes on at the next boot.
here=$(cd "$(dirname "$0")" && pwd)
suite=${1:-full}
boot=${NKVM_BOOT:-1}
if ((boot == 1)); then
  bash "$here/smoke.sh"
fi
if [[ $suite == full ]]; then
  bash "$here/scenario.sh"
  exit $?
fi
exit 0
