#!/bin/bash
# The suite inside the VM: vm/guest/suite.sh smoke|full|faults|realstate|scale
# full: boot 1 runs the smoke checks, then the scenario, which reboots the VM
# (exit 100) as it needs and goes on at the next boot. The other suites are
# scenarios of their own, each on the disks vm/test.sh gives it.
here=$(cd "$(dirname "$0")" && pwd)
suite=${1:-full}
boot=${NKVM_BOOT:-1}
# When the job began, and what the boot still waits for (for the run's timing;
# the job is part of the boot, so systemd counts the boot as unfinished).
echo "job started at $(date +%T), $(cut -d' ' -f1 /proc/uptime) s after the kernel"
systemctl list-jobs --no-legend 2>/dev/null | grep -v nkvm-job | sed 's/^/  still starting: /'
systemd-analyze blame --no-pager 2>/dev/null | head -n 3 | sed 's/^ */  slowest so far: /'
case "$suite" in
  faults | realstate | scale)
    bash "$here/$suite.sh"
    exit $?
    ;;
esac
if ((boot == 1)); then
  bash "$here/smoke.sh"
fi
if [[ $suite == full ]]; then
  bash "$here/scenario.sh"
  exit $?
fi
exit 0
