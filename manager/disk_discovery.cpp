// Discovery of the slot disks and their partitions through the links of
// /dev/disk/by-slot/, and the merge of what was found into the inventory.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "host/log.h"
#include "host/system_paths.h"
#include "manager/storage_manager.h"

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
    // Merging an empty map leaves every known disk marked kDeleted.
    return MergeDisks(found);
  }

  for (const std::string& name : names) {
    try {
      // Built inside the try because the constructor can throw regex_error. The match covers the
      // whole name, so "3" passes and "3-part1" is left for the second pass.
      static const std::regex wholeDisk("\\d+");
      if (!std::regex_match(name, wholeDisk)) continue;
      const std::string entry = kSlotDirectory + name;
      std::string resolved = ResolveSystemPath(entry);
      if (resolved.empty()) {
        Log(kLogFailure, "Error resolving symlink %s \n", entry.c_str());
        continue;
      }
      // The comparison needs the resolved device path, since the link name says nothing about the
      // root disk. While the OS disk is unknown, no disk is added at all.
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
      // The pattern puts no limit on the digits, so a name such as "99999999999" is dropped here.
      if (!ParseNumber(name, slot)) continue;
      // "7" and "07" both give slot 7; the first one listed is kept.
      if (found.count(slot) != 0) continue;
      found.emplace(slot, NewDisk(resolved, slot));
      Log(kLogDetail, "The disk %s is added", resolved.c_str());
    } catch (const std::regex_error&) {
      Log(kLogFailure, "Regular expression error, cannot check symlinks to add disks.");
    }
  }

  // Partitions are looked up only for disks kept above, so those of an OS disk do not reach the
  // inventory.
  for (auto& item : found) {
    Disk& disk = item.second;
    // The "-part" ending keeps slot 1 from claiming "12-part1", which begins with "12-part" and
    // not with "1-part".
    const std::string prefix = std::to_string(disk.slot) + "-part";
    for (const std::string& name : names) {
      std::string resolved;
      try {
        static const std::regex partition("(\\d+)-part(\\d+)");
        std::smatch match;
        if (!std::regex_match(name, match, partition)) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        resolved = ResolveSystemPath(kSlotDirectory + name);
        if (resolved.empty()) continue;
        int32_t number = 0;
        if (!ParseNumber(match[2].str(), number)) continue;
        if (disk.volumes.count(number) != 0) continue;  // the first entry listed wins
        Volume volume;
        volume.device = resolved;
        disk.volumes.emplace(number, volume);
      } catch (const std::regex_error&) {
        Log(kLogFailure, "Cannot verify partname %s", resolved.c_str());
      }
    }
  }
  return MergeDisks(found);
}

// Marks the known disks kStale, clears that mark on those found again, and turns what is left into
// kDeleted. Returns true for a new slot, a different device path or a different number of volumes.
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
    // A disk that had gone and is back counts as new. The comparisons below may still replace this
    // state with kChanged.
    known.state = known.state == kDeleted ? kNew : kUnchanged;
    if (known.device != fresh.device) {
      // The volumes go with the device: their nodes were found under the old path.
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
    // The entry stays in the map, which is how a later merge recognises a returning disk.
    if (item.second.state == kStale) item.second.state = kDeleted;
  }
  return changed;
}

}  // namespace nk
