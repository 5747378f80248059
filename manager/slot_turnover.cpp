// Disks that leave their slot and come back, disks put in a slot in place of
// another, and disks that fail: each named once in the log, and the
// publications of the slot kept from ever being served on a device that has
// gone.
#include <chrono>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>

#include "host/log.h"
#include "manager/operation_status.h"
#include "manager/storage_manager.h"
#include "operations/slot_leftovers.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

constexpr int32_t kDiskLevel = -1;
constexpr int32_t kNotListed = -2;
constexpr const char kOfflineState[] = "offline";

std::string JoinClients(const NfsExport& exported) {
  std::string hosts;
  for (const NfsClient& client : exported.clients) {
    if (client.state == kDeleted) continue;
    hosts += (hosts.empty() ? "" : ",") + client.host;
  }
  return hosts;
}

}  // namespace

void StorageManager::NoteDiskLeft(const Disk& disk) {
  Log(kLogSerious,
      "Disk %s has left slot %d: its volumes and their publications are out of service until a "
      "disk is in the slot again",
      disk.device.c_str(), disk.slot);
  SendStatus(disk, kNotListed, true, kDiskLevel);
  SlotRecord& record = slotRecords_[disk.slot];
  record.arrived = false;
  record.resumePending = false;
  record.failing = false;
}

void StorageManager::NoteDiskArrived(const Disk& disk) {
  Log(kLogProgress, "A disk is in slot %d again: %s", disk.slot, disk.device.c_str());
  slotRecords_[disk.slot].arrived = true;
}

void StorageManager::NoteDiskReading(Disk& disk, bool listed) {
  SlotRecord& record = slotRecords_[disk.slot];
  std::string failure;
  if (!listed) {
    failure = "lsblk cannot list its block devices";
  } else if (ReadDeviceState(disk.device) == kOfflineState) {
    failure = "the kernel has set its device offline";
  }
  health_.NoteKernelFailure(disk, failure, std::chrono::steady_clock::now());
  if (!failure.empty() && !record.failing) {
    Log(kLogSerious, "Disk %s in slot %d is failing: %s", disk.device.c_str(), disk.slot,
        failure.c_str());
    // lsblk's failure was reported with the disk's status already.
    if (listed) SendStatus(disk, kNotListed, true, kDiskLevel);
    record.failing = true;
  } else if (failure.empty() && record.failing) {
    Log(kLogProgress, "Disk %s in slot %d works again", disk.device.c_str(), disk.slot);
    record.failing = false;
  }
  if (!listed) return;

  DiskIdentity now = ReadDiskIdentity(disk);
  if (record.arrived) {
    record.arrived = false;
    if (record.known.known && SameDisk(record.known, now)) {
      Log(kLogProgress, "Disk %s in slot %d is the disk that left it: its publications resume",
          disk.device.c_str(), disk.slot);
      record.resumePending = true;
      record.formerDiskPending = false;
    } else {
      Log(kLogProgress,
          "Disk %s in slot %d is another disk than the one that left it: what was published of "
          "the former disk is cleared at the first request on the slot",
          disk.device.c_str(), disk.slot);
      record.resumePending = false;
      record.formerDiskPending = true;
    }
  }
  record.known = now;
}

void StorageManager::ClearFormerDisk(int32_t slot) {
  auto record = slotRecords_.find(slot);
  if (record == slotRecords_.end() || !record->second.formerDiskPending) return;
  auto disk = disks.find(slot);
  if (disk == disks.end() || disk->second.state == kDeleted) return;
  Log(kLogProgress, "Clearing what was published of the disk that left slot %d", slot);
  if (ClearSlotPublications(config, slot)) {
    record->second.formerDiskPending = false;
  } else {
    Log(kLogFailure,
        "What was published of the disk that left slot %d is not all cleared; the next request "
        "on the slot tries again",
        slot);
  }
  RefreshStorage(false);
}

void StorageManager::ResumeReturnedDisks() {
  try {
    ResumeReturnedDisksUnguarded();
  } catch (const boost::property_tree::ptree_error& error) {
    Log(kLogFailure, "Cannot read the Samba configuration: %s", error.what());
  }
}

void StorageManager::ResumeReturnedDisksUnguarded() {
  for (auto& item : slotRecords_) {
    if (!item.second.resumePending) continue;
    item.second.resumePending = false;
    auto found = disks.find(item.first);
    if (found == disks.end() || found->second.state == kDeleted) continue;
    const int32_t slot = item.first;
    // What is published of each volume, taken before any of it is made
    // again (each step refreshes the model).
    struct Publication {
      int32_t volume;
      int32_t type;
      std::string address;
    };
    std::vector<Publication> publications;
    for (const auto& entry : found->second.volumes) {
      const int32_t number = entry.first;
      const std::string share = SambaShareName(slot, number);
      bool shared = false;
      for (const IniSection& section : config.sambaSections) {
        shared = shared || (section.name == share && section.state != kDeleted);
      }
      auto exported = config.nfsExports.find(NfsDirectory(slot, number));
      if (shared) {
        publications.push_back({number, kVolumeSamba, std::string()});
      } else if (exported != config.nfsExports.end() && exported->second.state != kDeleted) {
        publications.push_back({number, kVolumeNfs, JoinClients(exported->second)});
      } else if (entry.second.type == kVolumeIscsi) {
        publications.push_back({number, kVolumeIscsi, entry.second.allowedAddress});
      }
    }
    if (publications.empty()) continue;
    Log(kLogProgress, "Publishing the volumes of disk %s in slot %d again",
        found->second.device.c_str(), slot);
    for (const Publication& publication : publications) {
      ConfigureVolume(publication.volume, slot, publication.type, publication.address.c_str(),
                      kOplocksKeep);
    }
    RefreshStorage(false);
  }
}

}  // namespace nk
