// What the storage manager does as the slot states judge the disks: a disk
// that leaves its slot is reported, every disk is judged on its reading
// before its volumes are joined, the publications of a former disk are
// withdrawn as soon as another disk stands in its slot, and those of a disk
// that came back are made again.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>

#include "host/log.h"
#include "ipc/channel.h"
#include "manager/operation_status.h"
#include "manager/storage_manager.h"
#include "operations/disk_identity.h"
#include "operations/inventory.h"
#include "operations/mount_points.h"
#include "operations/slot_leftovers.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

constexpr int32_t kDiskLevel = -1;
constexpr int32_t kNotListed = -2;
constexpr const char kOfflineState[] = "offline";
// Who finds a disk failing.
constexpr const char kLsblkSource[] = "lsblk";
constexpr const char kKernelSource[] = "kernel";

std::string JoinClients(const NfsExport& exported) {
  std::string hosts;
  for (const NfsClient& client : exported.clients) {
    if (client.state == kDeleted) continue;
    hosts += (hosts.empty() ? "" : ",") + client.host;
  }
  return hosts;
}

}  // namespace

void StorageManager::NoteSlots(const std::set<int32_t>& system) {
  for (auto& item : disks) {
    Disk& disk = item.second;
    if (system.count(disk.slot) != 0) continue;
    if (disk.state == kDeleted) {
      if (slots.Gone(disk.slot, disk.device)) {
        SendStatus(disk, kNotListed, true, kDiskLevel);
        GuardSlotMountPoints(disk.slot);
      }
      continue;
    }
    bool left = false;
    slots.Seen(disk.slot, disk.device, left);
    if (left) SendStatus(disk, kNotListed, true, kDiskLevel);
  }
}

bool StorageManager::IsSystemDisk(int32_t slot) const {
  return slots.Judgement(slot) == SlotJudgement::kSystem;
}

bool StorageManager::ReadDisks() {
  bool changed = false;
  CInventoryPass pass(config);
  // Each disk is judged on its fresh rows before anything published under
  // its slot's names is taken for its own.
  pass.mayJoin = [this](Disk& disk) { return slots.Judge(disk); };
  for (auto& item : disks) {
    // A disk that has left its slot is not asked for: its device name may
    // already be another disk's. A disk the system uses is never touched.
    if (item.second.state == kDeleted) continue;
    if (IsSystemDisk(item.first)) continue;
    NoteReading(item.second, RefreshDisk(item.second, config, pass));
    if (item.second.state == kChanged) changed = true;
  }
  return changed;
}

void StorageManager::NoteReading(Disk& disk, bool listed) {
  // A listing refused because the host is closing the module tells nothing
  // of the disk.
  if (!listed && ipc::CChannel::Instance().Closed()) return;
  const bool wasFailing = !slots.FailingReasons(disk.slot).empty();
  const char* const kUnlisted = "lsblk cannot list its block devices";
  const char* const kOffline = "the kernel has set its device offline";
  const bool offline = ReadDeviceState(disk.device) == kOfflineState;
  if (listed) {
    slots.ClearFailing(disk, kLsblkSource);
  } else {
    slots.SetFailing(disk, kLsblkSource, kUnlisted);
  }
  if (offline) {
    slots.SetFailing(disk, kKernelSource, kOffline);
  } else {
    slots.ClearFailing(disk, kKernelSource);
  }
  // The health watch names a failure again while it lasts, and refuses
  // publications on a disk the kernel has given up.
  health_.NoteKernelFailure(disk,
                            !listed   ? kUnlisted
                            : offline ? kOffline
                                      : "",
                            std::chrono::steady_clock::now());
  // lsblk's failure was reported with the disk's status already.
  if (listed && !wasFailing && !slots.FailingReasons(disk.slot).empty()) {
    SendStatus(disk, kNotListed, true, kDiskLevel);
  }
  if (listed) slots.Joined(disk);
}

bool StorageManager::WithdrawFormerDisk(int32_t slot) {
  Log(kLogProgress, "Clearing what was published of the disk that left slot %d", slot);
  bool done = ClearSlotPublications(config, slot, true);
  if (!done) {
    Log(kLogFailure,
        "What was published of the disk that left slot %d is not all cleared; it is kept out of "
        "every rewrite, and the next refresh and the next request on the slot try again",
        slot);
  }
  slots.Withdrawn(slot, done);
  return done;
}

bool StorageManager::WithdrawFormerDisks() {
  std::vector<int32_t> pending = slots.PendingWithdrawals();
  if (pending.empty()) return false;
  bool withdrawn = false;
  for (int32_t slot : pending) withdrawn = WithdrawFormerDisk(slot) || withdrawn;
  if (!withdrawn) return false;
  // The disks of those slots are joined with what is published now.
  config.RefreshSystemState();
  ReadDisks();
  return true;
}

void StorageManager::RetryWithdrawal(int32_t slot) {
  if (slots.Judgement(slot) != SlotJudgement::kAnother) return;
  WithdrawFormerDisk(slot);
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
  for (int32_t slot : slots.TakeResumes()) {
    auto found = disks.find(slot);
    if (found == disks.end() || found->second.state == kDeleted) continue;
    // The mounts of its departure are made again from the disk before any
    // publication is.
    RemountDeparted(config, slot);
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
