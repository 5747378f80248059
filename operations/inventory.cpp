/*
 * Rebuilds what a Disk says about its volumes from a fresh lsblk listing and from what is
 * published. The refresh copies the old volumes, resets their publication, fills in sizes and
 * filesystems row by row, lets the pass's joins claim the published volumes, and clears what no
 * join claimed. That order matters, because the result is compared with the copy to set the disk's
 * state. The two-argument form makes a pass for one disk.
 */
#include "operations/inventory.h"

#include <cctype>
#include <cstdint>
#include <map>

#include "host/log.h"
#include "operations/block_rows.h"
#include "operations/status_reporter.h"
#include "operations/volume_limits.h"

namespace nk {
namespace {

// lsblk's SIZE column in bytes; text that is not a number reads as 0.
uint64_t ParseSize(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, as the unsigned product would wrap silently: value * 10 + digit
    // fits exactly when value is at most (UINT64_MAX - digit) / 10.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

const char* TypeWord(VolumeType type) {
  switch (type) {
    case kVolumeSamba:
      return "Samba share";
    case kVolumeIscsi:
      return "iSCSI target";
    case kVolumeNfs:
      return "NFS export";
    default:
      return "nothing";
  }
}

}  // namespace

bool RefreshDisk(Disk& disk, CSystemConfig& config) {
  CInventoryPass pass(config);
  return RefreshDisk(disk, config, pass);
}

bool RefreshDisk(Disk& disk, CSystemConfig& config, CInventoryPass& pass) {
  std::vector<BlockRow> rows = ReadBlockRows(disk);
  if (rows.empty()) {
    SendStatus(disk, -2, true, -1);
    return false;
  }
  // The state is still the one the disk came in with, as it is overwritten only at the end, so an
  // Unchanged disk skips the node check.
  if (disk.state == kNew || disk.state == kChanged) {
    SendStatus(disk, pass.nodes.Validate(disk) ? 0 : -5, true, -1);
  }

  std::map<int32_t, Volume> before = disk.volumes;
  for (auto& entry : disk.volumes) {
    // Unknown marks a volume as not yet claimed; those the joins leave so become kVolumeNone
    // below.
    entry.second.type = kVolumeUnknown;
    entry.second.alsoPublished.clear();
  }

  bool changed = false;
  int32_t partition = 0;
  disk.listedPartitions = 0;
  for (const BlockRow& row : rows) {
    if (row.size() >= 3 && row[kColumnType] == "disk") {
      if (ComputeVolumeLimits(disk, ParseSize(row[kColumnSize]), config.is64Bit)) changed = true;
    } else if (row.size() >= kBlockColumns && row[kColumnType] == "part") {
      // Counts part rows in listing order: the nth one is matched with volume n, and is counted
      // even when the disk has no such volume.
      ++partition;
      ++disk.listedPartitions;
      auto found = disk.volumes.find(partition);
      if (found == disk.volumes.end()) continue;
      Volume& volume = found->second;
      volume.sizeGiB = BytesToGiB(ParseSize(row[kColumnSize]));
      volume.fsType = row[kColumnFsType];
      volume.label = row[kColumnLabel];
      volume.uuid = row[kColumnUuid];
    }
  }

  if (!pass.mayJoin || pass.mayJoin(disk)) {
    pass.joins.MatchSambaShares(disk);
    pass.joins.MatchIscsiTargets(disk, config);
    pass.joins.MatchNfsExports(disk);
  } else {
    // Nothing of what the slot's names publish is shown as this disk's.
    for (auto& entry : disk.volumes) {
      entry.second.mountPath.clear();
      entry.second.location.clear();
    }
  }

  for (auto& entry : disk.volumes) {
    Volume& volume = entry.second;
    if (volume.type != kVolumeUnknown) continue;
    volume.userName.clear();
    volume.password.clear();
    volume.allowedAddress.clear();
    volume.type = kVolumeNone;
    volume.oplocks = kOplocksUnset;
  }
  for (const auto& entry : disk.volumes) {
    const Volume& volume = entry.second;
    auto old = before.find(entry.first);
    // A volume served more than once: said once, when that begins or changes.
    if (!volume.alsoPublished.empty() &&
        (old == before.end() || old->second.alsoPublished != volume.alsoPublished)) {
      Log(kLogFailure,
          "Volume %d of disk '%s' is published more than once: the status shows %s %s, and %s "
          "also serves it. A request for the volume leaves only the publication it asks for",
          entry.first, disk.device.c_str(), TypeWord(volume.type), volume.location.c_str(),
          volume.alsoPublished.c_str());
    }
    if (old == before.end()) continue;
    // A share that was withdrawn goes from kVolumeSamba to kVolumeNone and so marks the disk
    // Changed.
    if (old->second.type != entry.second.type || old->second.oplocks != entry.second.oplocks) {
      changed = true;
    }
  }
  disk.state = changed ? kChanged : kUnchanged;
  return true;
}

}  // namespace nk
