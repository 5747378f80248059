// The host's volume and repartition requests: how each volume is published,
// and a disk split anew into equal volumes.
#include <cstdint>
#include <string>
#include <vector>

#include "host/log.h"
#include "ipc/commands.h"
#include "manager/operation_status.h"
#include "manager/storage_manager.h"
#include "operations/filesystem.h"
#include "operations/iscsi_targets.h"
#include "operations/nfs_shares.h"
#include "operations/partition_nodes.h"
#include "operations/partitioning.h"
#include "operations/samba_shares.h"
#include "operations/slot_leftovers.h"
#include "operations/write_guard.h"
#include "sysconfig/same_path.h"

namespace nk {
namespace {

constexpr int32_t kDiskLevel = -1;  // a status about the whole disk
constexpr int32_t kRepartitionCode = -5;
// An unknown volume, or a type the module does not publish.
constexpr int32_t kUnknownRequest = -10;

// Null and an empty string both count as no address. The iSCSI branch is the one that tests this;
// the NFS branch hands the address on as it came.
bool HasAddress(const char* address) {
  return address != nullptr && address[0] != '\0';
}

// Before a repartition: every mount of the disk's volumes unmounted and its
// fstab line dropped. Nothing is unmounted while a Samba share points into
// one of them (or smb.conf is not known); a mount that stays keeps its line.
bool UnmountForRepartition(const Disk& disk, CSystemConfig& config) {
  std::vector<Mount> mounts = config.mounts;
  std::vector<size_t> own;
  for (size_t i = 0; i < mounts.size(); ++i) {
    for (const auto& volume : disk.volumes) {
      if (SamePath(mounts[i].device, volume.second.device) ||
          SamePath(mounts[i].fstabDevice, volume.second.device)) {
        own.push_back(i);
        break;
      }
    }
  }
  if (own.empty()) return true;
  for (size_t i : own) {
    std::vector<std::string> shares =
        config.sambaRead ? OtherSharesWithin(config, "", mounts[i].mountPath)
                         : std::vector<std::string>{"(smb.conf could not be read)"};
    if (shares.empty()) continue;
    std::string names;
    for (const std::string& name : shares) names += (names.empty() ? "" : ", ") + name;
    Log(kLogFailure,
        "cannot complete partitioning because '%s' is also shared by samba share(s) %s",
        mounts[i].mountPath.c_str(), names.c_str());
    return false;
  }
  bool unmounted = true;
  bool lineDropped = false;
  for (size_t i : own) {
    Mount& mount = mounts[i];
    if (Unmount(mount.mountPath, 1, false)) {
      Log(kLogProgress, "%s umounted successfully before repartitioning", mount.mountPath.c_str());
      mount.state = kDeleted;
      lineDropped = lineDropped || mount.fstabEntry;
    } else {
      Log(kLogFailure,
          "cannot complete partitioning because plugin failed to unmount an existing partition  "
          "at %s",
          mount.mountPath.c_str());
      unmounted = false;
    }
  }
  // The fstab script drops the lines of the mount points it saw mounted at
  // its last reading: the rewrite comes before a refresh reads fstab again.
  if (lineDropped && !config.WriteFstab(mounts)) {
    Log(kLogFailure, "cannot complete partitioning because fstab could not be updated");
    return false;
  }
  return unmounted;
}

// The final status of a volume request that is not carried out: the status
// its first step would fail with. 0 for a withdrawal of nothing, which
// succeeds as it does on any disk.
int32_t RefusedStatus(int32_t type, int32_t current) {
  switch (type) {
    case kVolumeSamba:
      return -10;  // not mounted
    case kVolumeIscsi:
      return -13;  // target not created
    case kVolumeNfs:
      return -19;  // export not configured
    case kVolumeNone:
      return current == kVolumeSamba   ? -17
             : current == kVolumeIscsi ? -14
             : current == kVolumeNfs   ? -20
                                       : 0;
    default:
      return kUnknownRequest;
  }
}

// A request that may not run on the disk now fails at once with the status
// its first step would fail with; nothing is run.
bool Refuse(const Disk& disk, int32_t volume, int32_t type, int32_t current,
            const std::string& why) {
  const int32_t code = RefusedStatus(type, current);
  if (code == 0) return true;
  Log(kLogFailure, "Volume %d of slot %d is not configured: %s", volume, disk.slot, why.c_str());
  SendStatus(disk, code, true, volume);
  return false;
}

// A publication on a disk the kernel has given up (set offline, or lsblk
// cannot list it) would be reported done on a filesystem nobody can write:
// it fails at once. Withdrawals go ahead.
bool RefuseOnFailingDisk(const Disk& disk, int32_t volume, int32_t type,
                         const std::string& failure) {
  int32_t code = RefusedStatus(type, kVolumeNone);
  if (code >= 0 || type == kVolumeNone) return false;
  Log(kLogFailure, "Volume %d of slot %d is not published: its disk %s is failing (%s)", volume,
      disk.slot, disk.device.c_str(), failure.c_str());
  SendStatus(disk, code, true, volume);
  return true;
}

// One volume request as its steps see it.
struct VolumeJob {
  StorageManager& manager;
  Disk& disk;
  int32_t volume;
  const char* address;
  int oplocks;
};
using Step = bool (*)(const VolumeJob&);

void Refresh(const VolumeJob& r) {
  r.manager.RefreshStorage(false);
}

// ---- what a request of a type needs before anything is withdrawn ----
bool HasInitiator(const VolumeJob& r) {
  if (HasAddress(r.address)) return true;
  Log(kLogFailure, "initiator address is required for configuring iscsi target");
  return false;
}
bool ExportPossible(const VolumeJob& r) {
  return r.manager.config.IsNfsAvailable() && AcceptNfsAddress(r.disk, r.address, r.volume);
}

struct Admission {
  int32_t requested;
  Step admits;
};
constexpr Admission kAdmissions[] = {
    {kVolumeIscsi, HasInitiator},
    {kVolumeNfs, ExportPossible},
};

// ---- withdrawals ----
bool RemoveShare(const VolumeJob& r) {
  return RemoveSambaShare(r.disk, r.manager.config, r.volume, false);
}
bool DeleteTarget(const VolumeJob& r) {
  return DeleteIscsiTarget(r.disk, r.manager.config, r.volume);
}
bool RemoveExport(const VolumeJob& r) {
  return RemoveNfsShare(r.disk, r.manager.config, r.volume);
}
bool ClearNames(const VolumeJob& r) {
  return ClearVolumeNames(r.disk, r.manager.config, r.volume);
}

// ---- publications ----
bool PublishShare(const VolumeJob& r) {
  if (!MountVolume(r.disk, r.manager.config, r.volume)) return false;
  if (!CreateSambaShare(r.disk, r.manager.config, r.volume)) return false;
  Refresh(r);
  if (r.oplocks != kOplocksKeep) {
    SetShareOplocks(r.disk, r.manager.config, r.volume, r.oplocks != kOplocksOff);
  }
  return true;
}
bool PublishExport(const VolumeJob& r) {
  if (!MountVolume(r.disk, r.manager.config, r.volume)) return false;
  r.manager.config.RefreshSystemState();
  if (!ConfigureNfsShare(r.disk, r.manager.config, r.address, r.volume)) return false;
  r.manager.RefreshStorage(true);
  return true;
}
bool AddTarget(const VolumeJob& r) {
  bool added = AddIscsiTarget(r.disk, r.manager.config, r.address, r.volume);
  if (added) Refresh(r);
  return added;
}
bool ModifyTarget(const VolumeJob& r) {
  bool modified = ModifyIscsiTarget(r.disk, r.manager.config, r.address, r.volume);
  if (modified) Refresh(r);
  return modified;
}

// How a volume goes from its current publication to the requested one: the
// old one is withdrawn (a refresh follows when that succeeded), then the new
// one is made. A failed withdrawal ends the request when the row says so; a
// row without a publication step is done once the withdrawal is. A pair
// without a row is refused.
struct Publication {
  int32_t requested;
  int32_t current;
  Step withdraw;
  bool failedWithdrawStops;
  Step publish;
};
constexpr Publication kPublications[] = {
    // requested, current, withdraw, failedWithdrawStops, publish
    // Published or not: the mount, the share and its owner are checked and
    // what is missing is made again.
    {kVolumeSamba, kVolumeSamba, nullptr, true, PublishShare},
    {kVolumeSamba, kVolumeNone, nullptr, true, PublishShare},
    // The share is made whatever became of the target.
    {kVolumeSamba, kVolumeIscsi, DeleteTarget, false, PublishShare},
    // An export that stays (its withdrawal refused or failed) gets no share
    // beside it: a volume is published one way at a time.
    {kVolumeSamba, kVolumeNfs, RemoveExport, true, PublishShare},

    {kVolumeIscsi, kVolumeNone, nullptr, true, AddTarget},
    {kVolumeIscsi, kVolumeSamba, RemoveShare, true, AddTarget},
    {kVolumeIscsi, kVolumeNfs, RemoveExport, true, AddTarget},
    {kVolumeIscsi, kVolumeIscsi, nullptr, true, ModifyTarget},

    {kVolumeNfs, kVolumeNone, nullptr, true, PublishExport},
    {kVolumeNfs, kVolumeNfs, nullptr, true, PublishExport},
    {kVolumeNfs, kVolumeSamba, RemoveShare, true, PublishExport},
    {kVolumeNfs, kVolumeIscsi, DeleteTarget, true, PublishExport},

    {kVolumeNone, kVolumeSamba, RemoveShare, true, nullptr},
    {kVolumeNone, kVolumeIscsi, DeleteTarget, true, nullptr},
    {kVolumeNone, kVolumeNfs, RemoveExport, true, nullptr},
    // Nothing shown: whatever stands under the volume's names goes.
    {kVolumeNone, kVolumeNone, nullptr, true, ClearNames},
    {kVolumeNone, kVolumeUnknown, nullptr, true, ClearNames},
};

bool Publish(const VolumeJob& request, int32_t type, int32_t current) {
  for (const Admission& admission : kAdmissions) {
    if (admission.requested == type && !admission.admits(request)) return false;
  }
  for (const Publication& row : kPublications) {
    if (row.requested != type || row.current != current) continue;
    bool withdrawn = row.withdraw == nullptr || row.withdraw(request);
    if (row.withdraw != nullptr && withdrawn) Refresh(request);
    if (!withdrawn && row.failedWithdrawStops) return false;
    return row.publish == nullptr || row.publish(request);
  }
  return false;
}

// The steps of a repartition; false when it ends with the final failure
// status of the disk.
bool Repartition(StorageManager& manager, Disk& disk, int32_t slot, int32_t count) {
  if (!ValidatePartitionNodes(disk)) return false;
  SendStatus(disk, kRepartitionCode, false, kDiskLevel);

  const int64_t wanted = count;
  if (wanted < disk.minVolumes || wanted > disk.maxVolumes || wanted < 1) {
    Log(kLogSerious,
        "Disk '%s' : Number of partitions '%d' is not within allowed range (min,max) (%d,%d) or "
        "is not a positive integer number",
        disk.device.c_str(), count, static_cast<int>(disk.minVolumes),
        static_cast<int>(disk.maxVolumes));
    return false;
  }

  // The resets refresh the inventory, which may rebuild the volume map: walk
  // the numbers as they were before the first reset. A volume whose
  // publication stays (a withdrawal refused or failed) keeps its mounts too:
  // the repartition ends there.
  std::vector<int32_t> numbers;
  for (const auto& volume : disk.volumes) numbers.push_back(volume.first);
  for (int32_t number : numbers) {
    if (manager.ConfigureVolume(number, slot, kVolumeNone, nullptr, kOplocksKeep)) continue;
    Log(kLogFailure, "Cannot reset partition %d for disk '%s'", number, disk.device.c_str());
    manager.RefreshStorage(false);
    return false;
  }

  bool unmounted = disk.volumes.empty() || UnmountForRepartition(disk, manager.config);
  manager.RefreshStorage(false);
  if (!unmounted) return false;
  // Every name of the disk's slot goes, stale ones too.
  if (!ClearSlotPublications(manager.config, slot)) {
    Log(kLogFailure,
        "cannot complete partitioning because what stands under the names of slot %d "
        "could not all be withdrawn",
        slot);
    manager.RefreshStorage(false);
    return false;
  }

  if (static_cast<size_t>(count) == disk.volumes.size()) {
    Log(kLogProgress, "disk '%s' deep repartitioning was not required", disk.device.c_str());
    SendStatus(disk, 0, false, kDiskLevel);
    return true;
  }
  if (!CreatePartitions(disk, count)) {
    Log(kLogFailure, "Failed to partition disk '%s'", disk.device.c_str());
    return false;
  }
  manager.RefreshStorage(false);
  Log(kLogProgress, "disk '%s' repartitioning completed successfully", disk.device.c_str());
  SendStatus(disk, 0, false, kDiskLevel);
  return true;
}

}  // namespace

bool StorageManager::ConfigureVolume(int32_t volume, int32_t slot, int32_t type,
                                     const char* address, int oplocks) {
  CDiskJudgeScope judge(slots);
  // A disk found failing at the last refresh is read again first: it may
  // work again by now.
  if (slots.Judgement(slot) == SlotJudgement::kFailing) RefreshStorage(false);
  auto found = disks.find(slot);
  if (found == disks.end() || IsSystemDisk(slot)) {
    Log(kLogFailure, "Invalid disk id '%d', volume id '%d' selected for storage configuration",
        slot, volume);
    return false;
  }
  // The disk record stays in place across refreshes (disks are never erased);
  // its volume map may be rebuilt, so no volume is held across a refresh.
  Disk& disk = found->second;
  auto entry = disk.volumes.find(volume);
  if (entry == disk.volumes.end()) {
    Log(kLogFailure, "Invalid volumeid %d for disk '%s'", volume, disk.device.c_str());
    SendStatus(disk, kUnknownRequest, true, volume);
    return false;
  }
  const int32_t current = entry->second.type;
  if (disk.state == kDeleted) {
    return Refuse(disk, volume, type, current, "its disk " + disk.device + " has left the slot");
  }
  std::string fault = slots.RequestFault(slot);
  if (!fault.empty()) return Refuse(disk, volume, type, current, fault);
  const std::string failure = health_.KernelFailure(slot);
  if (!failure.empty() && RefuseOnFailingDisk(disk, volume, type, failure)) return false;
  return Publish(VolumeJob{*this, disk, volume, address, oplocks}, type, current);
}

void StorageManager::RepartitionDisk(int32_t slot, int32_t count) {
  CDiskJudgeScope judge(slots);
  auto found = disks.find(slot);
  if (found == disks.end() || IsSystemDisk(slot)) {
    Log(kLogSerious, "Disk '%d' selected for repartitioning not found", slot);
    return;
  }
  Disk& disk = found->second;
  // Nothing runs for a disk that has left its slot: its device name may be
  // another disk's by now.
  std::string fault = disk.state == kDeleted ? "its disk " + disk.device + " has left the slot"
                                             : slots.RequestFault(slot);
  if (!fault.empty()) {
    Log(kLogFailure, "Disk %d is not repartitioned: %s", slot, fault.c_str());
    SendStatus(disk, kRepartitionCode, true, kDiskLevel);
    return;
  }
  if (!Repartition(*this, disk, slot, count)) SendStatus(disk, kRepartitionCode, true, kDiskLevel);
}

int32_t StorageManager::FinalStatusOf(int32_t type, int32_t current, bool done) {
  if (done) return 0;
  int32_t code = RefusedStatus(type, current);
  return code != 0 ? code : kUnknownRequest;
}

}  // namespace nk
