#!/bin/bash
# The suite inside the VM: vm/guest/suite.sh smoke|full
# Boot 1 runs the smoke checks, then the scenario, which reboots the VM
# (exit 100) as it needs and goes on at the next boot.
here=$(cd "$(dirname "$0")" && pwd)
suite=${1:-full}
boot=${NKVM_BOOT:-1}
# When the job began, and what held the boot up (for the run's timing).
echo "job started at $(date +%T); $(systemd-analyze time 2>/dev/null | head -n1)"
systemd-analyze blame 2>/dev/null | head -n 3 | sed 's/^ */  slowest unit: /'
if ((boot == 1)); then
  bash "$here/smoke.sh"
fi
if [[ $suite == full ]]; then
  bash "$here/scenario.sh"
  exit $?
fi
exit 0
