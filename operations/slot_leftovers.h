// What stands under the names of a slot's volumes (module_names.h), whoever
// put it there: the module's own publications, a disk's that has left the
// slot, a restored backup's, an earlier life's of the slot. All of it is the
// module's to account for: a withdrawal leaves none of it, a publication
// only what it needs, and once another disk stands in the slot none of it is
// served on the device that has gone nor belongs to the new disk.
#ifndef NK_OPERATIONS_SLOT_LEFTOVERS_H
#define NK_OPERATIONS_SLOT_LEFTOVERS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "operations/disk.h"
#include "operations/module_names.h"
#include "sysconfig/system_config.h"

namespace nk {

// The names a withdrawal leaves in place: those a publication needs.
enum KeptNames : unsigned {
  kKeepNoName = 0,
  kKeepVolumeMount = 1u << 0,  // /mnt/zorv/S.V: its fstab lines, its mount, mounts below it
  kKeepExport = 1u << 1,       // /nfsS.V: its fstab lines, its bind mount, its export
  kKeepShare = 1u << 2,        // the share [diskS.V]
  kKeepTarget = 1u << 3,       // the targets named for S.V or backed by its partition link
};

// Withdraws what stands under the names of the volumes in scope, but the
// kinds keep names, wherever it stands:
//   - targets named for a volume or backed by its partition link, from the
//     targets configuration and the daemon (a configured target the daemon
//     does not serve included);
//   - the shares [diskS.V] from smb.conf;
//   - the exports of /nfsS.V from /etc/exports and the kernel's table (a line
//     the server does not export included), checked with exportfs -v;
//   - mounts at or below the mount points, last mounted first: one whose
//     device has gone is unmounted lazily, one whose device is there stays
//     (with its fstab line) while a share that stays points into it;
//   - every fstab line of the mount points, mounted or not.
// Each removal is logged at level 25, each failure at level 50; every kind
// is tried. Returns 0, or the status code of the first kind that could not
// be withdrawn: -14 targets, -11 shares, -20 exports, -17 mounts, -9 fstab.
// The model's mounts are read again when a mount or a line went.
// found, when given, tells whether anything stood there to withdraw.
int32_t WithdrawNames(CSystemConfig& config, const NameScope& scope, unsigned keep,
                      bool* found = nullptr);

// The targets of the targets configuration named for a volume in scope that
// the daemon does not serve (the model's targets): what a withdrawal hands
// the targets configurator besides the model.
std::vector<std::string> ConfiguredTargetsNotServed(const CSystemConfig& config,
                                                    const NameScope& scope);

// The lines of fstab (the last reading) at the mount point, as they write it;
// what a withdrawal of the mount point hands the fstab script.
std::vector<std::string> FstabLinesAt(const CSystemConfig& config, const std::string& mountPoint);

// The start of a request on a volume: WithdrawNames of the volume but what
// keep names (what the request is about). When something stays, logs at
// level 50 that the request (doing: "publishing it as a Samba share")
// stopped, and sends the volume's final status with WithdrawNames' code;
// false then.
bool LeaveOnly(Disk& disk, CSystemConfig& config, int32_t volume, unsigned keep, const char* doing);

// A volume request for no publication on a volume that shows none: whatever
// stands under its names goes. When something stood there, its final status
// (0, or the code of WithdrawNames) is sent. False when something stays.
bool ClearVolumeNames(Disk& disk, CSystemConfig& config, int32_t volume);

// Everything under the names of the slot's volumes, stale or not (a
// repartition of its disk; another disk in the slot): WithdrawNames of the
// whole slot, keeping nothing, after a fresh reading of the mounts. departed:
// another disk stands in the slot, so every mount under the names is the
// former disk's and dead, whatever device it shows (the kernel may have given
// the new disk the former one's names), and none stays for a share that
// points into it. False when something could not be withdrawn.
bool ClearSlotPublications(CSystemConfig& config, int32_t slot, bool departed = false);

// The mounts under the names of the slot's volumes when the disk that left
// the slot is back: each was made before it left (nothing is mounted from a
// disk while it is away), so each is dead, even where the kernel gave the
// disk the device names it had, and a volume could not be mounted again over
// it. Each is unmounted, last mounted first; then those with an fstab line
// are mounted again as their lines say, first mounted first, so that the
// disk's volumes and bind mounts stand as they did. False when one could not
// be unmounted or mounted again.
bool RemountDeparted(CSystemConfig& config, int32_t slot);

// Marks Deleted, in copies of the model's lists, what ClearSlotPublications
// removes of the slot from the targets configuration, smb.conf and
// /etc/exports: a rewrite made while that removal has not succeeded leaves
// it out.
void WithholdSlotTargets(std::vector<ActiveTarget>& targets, int32_t slot);
void WithholdSlotShares(std::vector<IniSection>& sections, int32_t slot);
void WithholdSlotExports(std::map<std::string, NfsExport>& exports, int32_t slot);

}  // namespace nk

#endif
