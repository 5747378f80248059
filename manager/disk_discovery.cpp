// Discovery of the slot disks and their partitions through the links of
// /dev/disk/by-slot/, and the merge of what was found into the inventory.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "host/log.h"
#include "host/system_paths.h"
#include "manager/storage_manager.h"
#include "operations/system_use.h"

namespace nk {
namespace {

constexpr const char kSlotDirectory[] = "/dev/disk/by-slot/";

// A decimal number that fits a signed 32-bit value.
bool ParseNumber(const std::string& text, int32_t& value) {
  // errno is cleared first because strtoll sets it on overflow but does not reset it on success,
  // so an old ERANGE would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long number = std::strtoll(text.c_str(), &end, 10);
  // An empty text or trailing characters fail here, and value stays as the caller set it.
  if (errno == ERANGE || end == text.c_str() || *end != '\0') return false;
  if (number < INT32_MIN || number > INT32_MAX) return false;
  value = static_cast<int32_t>(number);
  return true;
}

// The entry names of the slot directory in the order it lists them; false
// when it cannot be opened.
bool ListSlotDirectory(std::vector<std::string>& names) {
  // The error_code forms keep the iteration from throwing. If a step fails partway, the loop ends
  // and the names read so far are still returned with true.
  boost::system::error_code error;
  boost::filesystem::directory_iterator it(SystemPath(kSlotDirectory), error), end;
  if (error) return false;
  for (; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return true;
}

bool IsDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// One partition entry: its name and the text of its partition number.
struct PartitionEntry {
  std::string name;
  std::string number;
};

// The names of the slot directory read once: the whole-disk entries (digits
// only) in listing order, and the partition entries (digits "-part" digits)
// by the text of their slot number, each in listing order.
struct SlotEntries {
  std::vector<std::string> disks;
  std::map<std::string, std::vector<PartitionEntry>> partitions;
};

SlotEntries ParseSlotEntries(const std::vector<std::string>& names) {
  static const std::string kPart = "-part";
  SlotEntries entries;
  for (const std::string& name : names) {
    if (IsDigits(name, 0, name.size())) {
      entries.disks.push_back(name);
      continue;
    }
    size_t part = name.find(kPart);
    if (part == std::string::npos || !IsDigits(name, 0, part) ||
        !IsDigits(name, part + kPart.size(), name.size())) {
      continue;
    }
    entries.partitions[name.substr(0, part)].push_back(
        PartitionEntry{name, name.substr(part + kPart.size())});
  }
  return entries;
}

Disk NewDisk(const std::string& device, int32_t slot) {
  Disk disk;
  disk.device = device;
  disk.state = kNew;
  disk.slot = slot;
  return disk;
}

}  // namespace

bool StorageManager::DiscoverDisks() {
  std::map<int32_t, Disk> found;
  std::vector<std::string> names;
  if (!ListSlotDirectory(names)) {
    Log(kLogSerious, "cannot enumerate %s ", kSlotDirectory);
    bool changed = MergeDisks(found);
    NoteSlots({});
    return changed;
  }
  const SlotEntries entries = ParseSlotEntries(names);
  // What the system uses beyond the root filesystem, read once for all.
  const std::vector<SystemUse> uses =
      entries.disks.empty() ? std::vector<SystemUse>() : ReadSystemUse();
  std::set<int32_t> systemSlots;
  std::map<int32_t, std::string> links;  // the entry each disk was found through

  for (const std::string& name : entries.disks) {
    const std::string entry = kSlotDirectory + name;
    std::string resolved = ResolveSystemPath(entry);
    if (resolved.empty()) {
      Log(kLogFailure, "Error resolving symlink %s \n", entry.c_str());
      continue;
    }
    int answer = IsOsDisk(resolved);
    if (answer == kIsOsDisk) {
      Log(kLogDetail, "This is an OS disk %s - %s", entry.c_str(), resolved.c_str());
      continue;
    }
    if (answer == kOsDiskUnknown) {
      Log(kLogDetail, "Cannot add disk %s because it might be OS drive, check errors above",
          entry.c_str());
      continue;
    }
    int32_t slot = 0;
    if (!ParseNumber(name, slot)) continue;
    if (found.count(slot) != 0) continue;
    // A disk that holds a filesystem the system has mounted, active swap or
    // a stacked device is the system's, as the root disk is.
    std::string use = SystemUseOf(uses, resolved);
    if (!use.empty()) {
      slots.UsedBySystem(slot, resolved, use);
      systemSlots.insert(slot);
    }
    found.emplace(slot, NewDisk(resolved, slot));
    links[slot] = entry;
    Log(kLogDetail, "The disk %s is added", resolved.c_str());
  }

  // A partition entry belongs to the disk whose slot number, as a decimal
  // without leading zeros, begins its name.
  for (auto& item : found) {
    Disk& disk = item.second;
    auto partitions = entries.partitions.find(std::to_string(disk.slot));
    if (partitions == entries.partitions.end()) continue;
    for (const PartitionEntry& partition : partitions->second) {
      std::string resolved = ResolveSystemPath(kSlotDirectory + partition.name);
      if (resolved.empty()) continue;
      int32_t number = 0;
      if (!ParseNumber(partition.number, number)) continue;
      if (disk.volumes.count(number) != 0) continue;  // the first entry listed wins
      Volume volume;
      volume.device = resolved;
      disk.volumes.emplace(number, volume);
    }
  }
  // A disk whose link went while its partition links were read left the
  // slot during this scan: what was read of it is torn (its partition links
  // may be gone already), and it is no longer in the slot.
  for (auto it = found.begin(); it != found.end();) {
    if (ResolveSystemPath(links[it->first]) == it->second.device) {
      ++it;
      continue;
    }
    Log(kLogDetail, "The disk %s left slot %d while the slot was read", it->second.device.c_str(),
        it->first);
    systemSlots.erase(it->first);
    it = found.erase(it);
  }
  bool changed = MergeDisks(found);
  NoteSlots(systemSlots);
  return changed;
}

bool StorageManager::MergeDisks(const std::map<int32_t, Disk>& found) {
  bool changed = false;
  for (auto& item : disks) {
    if (item.second.state != kDeleted) item.second.state = kStale;
  }
  std::map<int32_t, bool> taken;
  for (auto& item : disks) {
    Disk& known = item.second;
    auto match = found.find(item.first);
    if (match == found.end()) continue;
    const Disk& fresh = match->second;
    taken[item.first] = true;
    const bool present = known.state != kDeleted;  // in its slot before this scan
    known.state = present ? kUnchanged : kNew;
    const bool moved = known.device != fresh.device;
    if (moved) {
      known.device = fresh.device;
      known.volumes = fresh.volumes;
      known.state = kChanged;
      changed = true;
    } else if (known.volumes.size() != fresh.volumes.size()) {
      known.volumes = fresh.volumes;
      known.state = kChanged;
      changed = true;
    }
  }
  for (const auto& item : found) {
    if (taken.count(item.first) != 0) continue;
    disks[item.first] = item.second;
    disks[item.first].state = kNew;
    changed = true;
  }
  for (auto& item : disks) {
    if (item.second.state == kStale) item.second.state = kDeleted;
  }
  return changed;
}

}  // namespace nk
