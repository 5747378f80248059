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
#include "sysconfig/same_path.h"

namespace nk {
namespace {

constexpr int32_t kDiskLevel = -1;  // a status about the whole disk
constexpr int32_t kRepartitionCode = -5;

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

// A request for a volume of a disk that has left its slot fails at once
// with the status its first step would fail with; nothing is run. A
// withdrawal of nothing succeeds as it does on any disk.
bool RefuseOnLeftDisk(const Disk& disk, int32_t volume, int32_t type, int32_t current) {
  int32_t code = 0;
  switch (type) {
    case kVolumeSamba:
      code = -10;  // not mounted
      break;
    case kVolumeIscsi:
      code = -13;  // target not created
      break;
    case kVolumeNfs:
      code = -19;  // export not configured
      break;
    case kVolumeNone:
      code = current == kVolumeSamba   ? -17
             : current == kVolumeIscsi ? -14
             : current == kVolumeNfs   ? -20
                                       : 0;
      break;
    default:
      return false;
  }
  if (code == 0) return true;
  Log(kLogFailure, "Volume %d of slot %d is not configured: its disk %s has left the slot", volume,
      disk.slot, disk.device.c_str());
  SendStatus(disk, code, true, volume);
  return false;
}

}  // namespace

bool StorageManager::ConfigureVolume(int32_t volume, int32_t slot, int32_t type,
                                     const char* address, int oplocks) {
  auto found = disks.find(slot);
  if (found == disks.end()) {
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
    return false;
  }
  const int32_t current = entry->second.type;
  if (disk.state == kDeleted) return RefuseOnLeftDisk(disk, volume, type, current);
  auto refresh = [this] { RefreshStorage(false); };
  auto applyOplocks = [&] {
    if (oplocks != kOplocksKeep) SetShareOplocks(disk, config, volume, oplocks != kOplocksOff);
  };
  auto publishSamba = [&] {
    if (!MountVolume(disk, config, volume)) return false;
    if (!CreateSambaShare(disk, config, volume)) return false;
    refresh();
    applyOplocks();
    return true;
  };
  auto publishNfs = [&] {
    if (!MountVolume(disk, config, volume)) return false;
    config.RefreshSystemState();
    if (!ConfigureNfsShare(disk, config, address, volume)) return false;
    RefreshStorage(true);
    return true;
  };

  switch (type) {
    case kVolumeSamba:
      switch (current) {
        case kVolumeSamba:
        case kVolumeNone:
          // Published or not: the mount, the share and its owner are checked
          // and what is missing is made again.
          return publishSamba();
        case kVolumeIscsi:
          if (DeleteIscsiTarget(disk, config, volume)) refresh();
          return publishSamba();
        case kVolumeNfs:
          // An export that stays (its withdrawal refused or failed) gets no
          // share beside it: a volume is published one way at a time.
          if (!RemoveNfsShare(disk, config, volume)) return false;
          refresh();
          return publishSamba();
        default:
          return false;
      }

    case kVolumeIscsi: {
      if (!HasAddress(address)) {
        Log(kLogFailure, "initiator address is required for configuring iscsi target");
        return false;
      }
      bool withdrawn = true;
      switch (current) {
        case kVolumeNone:
          break;
        case kVolumeSamba:
          withdrawn = RemoveSambaShare(disk, config, volume, false);
          break;
        case kVolumeNfs:
          withdrawn = RemoveNfsShare(disk, config, volume);
          break;
        case kVolumeIscsi: {
          bool modified = ModifyIscsiTarget(disk, config, address, volume);
          if (modified) refresh();
          return modified;
        }
        default:
          return false;
      }
      if (!withdrawn) return false;
      if (current != kVolumeNone) refresh();
      bool added = AddIscsiTarget(disk, config, address, volume);
      if (added) refresh();
      return added;
    }

    case kVolumeNfs: {
      if (!config.IsNfsAvailable()) return false;
      if (!AcceptNfsAddress(disk, address, volume)) return false;
      switch (current) {
        case kVolumeNone:
        case kVolumeNfs:
          return publishNfs();
        case kVolumeSamba:
          if (!RemoveSambaShare(disk, config, volume, false)) return false;
          refresh();
          return publishNfs();
        case kVolumeIscsi:
          if (!DeleteIscsiTarget(disk, config, volume)) return false;
          refresh();
          return publishNfs();
        default:
          return false;
      }
    }

    case kVolumeNone: {
      bool withdrawn = true;
      switch (current) {
        case kVolumeSamba:
          withdrawn = RemoveSambaShare(disk, config, volume, false);
          break;
        case kVolumeIscsi:
          withdrawn = DeleteIscsiTarget(disk, config, volume);
          break;
        case kVolumeNfs:
          withdrawn = RemoveNfsShare(disk, config, volume);
          break;
        case kVolumeNone:
        case kVolumeUnknown:
          return true;
        default:
          return false;
      }
      if (!withdrawn) return false;
      refresh();
      return true;
    }

    default:
      return false;
  }
}

void StorageManager::RepartitionDisk(int32_t slot, int32_t count) {
  auto found = disks.find(slot);
  if (found == disks.end()) {
    Log(kLogSerious, "Disk '%d' selected for repartitioning not found", slot);
    return;
  }
  Disk& disk = found->second;
  if (!ValidatePartitionNodes(disk)) {
    SendStatus(disk, kRepartitionCode, true, kDiskLevel);
    return;
  }
  SendStatus(disk, kRepartitionCode, false, kDiskLevel);

  const int64_t wanted = count;
  if (wanted < disk.minVolumes || wanted > disk.maxVolumes || wanted < 1) {
    Log(kLogSerious,
        "Disk '%s' : Number of partitions '%d' is not within allowed range (min,max) (%d,%d) or "
        "is not a positive integer number",
        disk.device.c_str(), count, static_cast<int>(disk.minVolumes),
        static_cast<int>(disk.maxVolumes));
    SendStatus(disk, kRepartitionCode, true, kDiskLevel);
    return;
  }

  // The resets refresh the inventory, which may rebuild the volume map: walk
  // the numbers as they were before the first reset. A volume whose
  // publication stays (a withdrawal refused or failed) keeps its mounts too:
  // the repartition ends there.
  std::vector<int32_t> numbers;
  for (const auto& volume : disk.volumes) numbers.push_back(volume.first);
  for (int32_t number : numbers) {
    if (ConfigureVolume(number, slot, kVolumeNone, nullptr, kOplocksKeep)) continue;
    Log(kLogFailure, "Cannot reset partition %d for disk '%s'", number, disk.device.c_str());
    RefreshStorage(false);
    SendStatus(disk, kRepartitionCode, true, kDiskLevel);
    return;
  }

  bool unmounted = disk.volumes.empty() || UnmountForRepartition(disk, config);
  RefreshStorage(false);
  if (!unmounted) {
    SendStatus(disk, kRepartitionCode, true, kDiskLevel);
    return;
  }

  if (static_cast<size_t>(count) == disk.volumes.size()) {
    Log(kLogProgress, "disk '%s' deep repartitioning was not required", disk.device.c_str());
    SendStatus(disk, 0, false, kDiskLevel);
    return;
  }
  if (CreatePartitions(disk, count)) {
    RefreshStorage(false);
    Log(kLogProgress, "disk '%s' repartitioning completed successfully", disk.device.c_str());
    SendStatus(disk, 0, false, kDiskLevel);
  } else {
    Log(kLogFailure, "Failed to partition disk '%s'", disk.device.c_str());
    SendStatus(disk, kRepartitionCode, true, kDiskLevel);
  }
}

}  // namespace nk
