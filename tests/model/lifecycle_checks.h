// The checks of a server's life: which disk each program wrote to, what the
// live services grant under the module's names, what is left of a volume's
// names once it is withdrawn, the system's own disks, and the final status of
// every volume a request answered "in progress".
#ifndef NK_TESTS_MODEL_LIFECYCLE_CHECKS_H
#define NK_TESTS_MODEL_LIFECYCLE_CHECKS_H

#include <set>
#include <string>
#include <vector>

#include "tests/model/generated_state.h"
#include "tests/model/model_checks.h"
#include "tests/support/simulated_system.h"

namespace nk {
namespace testing {

// What a step may write: a request names one slot (every program that
// writes to a disk must reach that slot's disk, through what its link led to
// at that moment); other steps ask for no partition table and no filesystem,
// and may reach only the slot whose own disk came back (its LUNs and
// volumes published again). LUNs of the module's targets must be the
// partitions of the slot and volume their names carry.
struct WriteRules {
  int requestSlot = 0;   // the request's slot; 0: no request names one
  int returnedSlot = 0;  // the slot whose disk came back in this step
  std::set<std::string> systemSerials;
};
std::vector<Finding> CheckWrites(const std::vector<SimWrite>& writes, const WriteRules& rules);

// What is left under the names of volume S.V (volume 0: of every volume of
// slot S): fstab lines and mounts at /mnt/zorv/S.V and /nfsS.V, exports and
// the kernel's exports of /nfsS.V, sections [diskS.V] in any case, targets
// iqn.vozizoduvivod:diskS.volV.* in the configuration and in tgtd.
std::vector<std::string> RemainingNames(const SystemView& view, int slot, int volume);

// Every live grant under the name of a volume of a disk in its slot (the
// kernel's exports of /nfsS.V, tgtd's targets of the volume, sections
// [diskS.V] and mounts at its mount points), served from a partition that
// is in the server or from the root filesystem, must be what the status
// reports for the volume; a disk that left its slot has nothing of its
// volumes served from live storage.
std::vector<Finding> CheckLiveGrants(const SystemView& view, const std::string& document,
                                     const std::set<int>& leftSlots,
                                     const std::set<int>& systemSlots);

// The system's own disks: their partitions as generated, /srv mounted and
// the swap active.
std::vector<Finding> CheckSystemDisks(const SystemView& view,
                                      const std::vector<SystemDisk>& generated,
                                      const std::string& swaps);

// Every volume and disk the step's documents last reported in progress.
std::vector<Finding> CheckFinalStatus(const OperationStatus& status);

}  // namespace testing
}  // namespace nk

#endif
