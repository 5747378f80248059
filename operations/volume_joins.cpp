/*
 * Fills in where each volume is published by comparing the system configuration with the volumes'
 * devices. Samba shares and NFS exports reach a device through the mount table, while an iSCSI
 * target is compared by its backing store or its name. All three functions write the same location
 * and type fields, so for a volume published in several ways the function called last decides.
 * Volumes without a match keep their old values, and only the iSCSI join changes the
 * configuration.
 */
#include "operations/volume_joins.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "operations/share_password.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

constexpr char kIqnPrefix[] = "iqn.vozizoduvivod:disk";

// The limits must be computed first: with both at 0, a disk that has volumes is skipped by the
// Samba and NFS joins.
bool VolumeCountWithinLimits(const Disk& disk) {
  uint64_t count = disk.volumes.size();
  return count <= disk.maxVolumes && count >= disk.minVolumes;
}

// The value of the last entry with that key, empty when there is none.
std::string LastValue(const IniSection& section, const std::string& key) {
  std::string value;
  for (const auto& entry : section.entries) {
    if (entry.first == key) value = entry.second;
  }
  return value;
}

OplocksState SectionOplocks(const IniSection& section) {
  OplocksState state = kOplocksUnset;
  for (const auto& entry : section.entries) {
    if (entry.first == programs::kOplocks) {
      // Any value other than programs::kNo counts as enabled, and the last entry decides; unset
      // remains only when the key is absent.
      state = entry.second == programs::kNo ? kOplocksDisabled : kOplocksEnabled;
    }
  }
  return state;
}

// Reads a decimal number at position; false when there is none.
bool ReadNumber(const std::string& text, size_t& position, uint64_t& number) {
  size_t start = position;
  number = 0;
  while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
    // Checked before the multiplication, so number never exceeds 42949672959 and cannot overflow
    // its 64 bits.
    if (number > UINT32_MAX) return false;
    number = number * 10 + uint64_t(text[position] - '0');
    ++position;
  }
  return position > start;
}

// True when the target name starts with the name made for this slot and
// volume ("iqn.vozizoduvivod:disk" slot ".vol" volume); the rest is the
// serial number and not looked at.
bool NameMadeFor(const std::string& name, int32_t slot, int32_t volume) {
  const std::string prefix = kIqnPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t position = prefix.size();
  uint64_t number = 0;
  // The whole run of digits is read, so slot 1 does not match "disk12". The sign test keeps a
  // negative slot from being cast to a huge number.
  if (!ReadNumber(name, position, number) || slot < 0 || number != uint64_t(slot)) return false;
  if (name.compare(position, 4, ".vol") != 0) return false;
  position += 4;
  return ReadNumber(name, position, number) && volume >= 0 && number == uint64_t(volume);
}

}  // namespace

void MatchSambaShares(Disk& disk, const CSystemConfig& config) {
  if (!VolumeCountWithinLimits(disk)) return;
  for (auto& entry : disk.volumes) {
    Volume& volume = entry.second;
    for (const IniSection& section : config.sambaSections) {
      if (section.state == kDeleted) continue;
      std::string path = LastValue(section, "path");
      const Mount* mount = nullptr;
      for (const Mount& candidate : config.mounts) {
        if (candidate.state == kDeleted) continue;
        // The mount may know the device by one name and fstab by another; either one is enough.
        if (SamePath(path, candidate.mountPath) &&
            (SamePath(volume.device, candidate.device) ||
             SamePath(volume.device, candidate.fstabDevice))) {
          mount = &candidate;
          break;
        }
      }
      if (mount == nullptr) continue;
      volume.mountPath = mount->mountPath;
      volume.location = section.name;
      volume.type = kVolumeSamba;
      volume.userName = LastValue(section, "valid users");
      volume.password = DefaultSharePassword();
      volume.oplocks = SectionOplocks(section);
    }
  }
}

void MatchNfsExports(Disk& disk, const CSystemConfig& config) {
  if (!VolumeCountWithinLimits(disk)) return;
  for (auto& entry : disk.volumes) {
    Volume& volume = entry.second;
    for (const auto& exported : config.nfsExports) {
      const Mount* mount = nullptr;
      for (const Mount& candidate : config.mounts) {
        if (candidate.state == kDeleted) continue;
        if (SamePath(exported.first, candidate.mountPath) &&
            SamePath(candidate.device, volume.device)) {
          mount = &candidate;
          break;
        }
      }
      if (mount == nullptr) continue;
      // For an export of a bind mount this is the exported directory, such as /nfs2.1, and not
      // /mnt/zorv/2.1.
      volume.mountPath = mount->mountPath;
      volume.location = exported.first;
      volume.type = kVolumeNfs;
      std::string hosts;
      for (const NfsClient& client : exported.second.clients) {
        if (!hosts.empty()) hosts += ",";
        hosts += client.host;
      }
      volume.allowedAddress = hosts;
      break;
    }
  }
}

void MatchIscsiTargets(Disk& disk, CSystemConfig& config) {
  bool repaired = false;
  for (ActiveTarget& target : config.targets) {
    std::string resolved = ResolveSystemPath(target.backingStore);
    for (auto& entry : disk.volumes) {
      Volume& volume = entry.second;
      // A backing store that resolves to nothing can match no device, which leaves only the name
      // test.
      if (!resolved.empty() && SamePath(resolved, volume.device)) {
        // Backed by this volume.
      } else if (NameMadeFor(target.name, disk.slot, entry.first)) {
        Log(kLogFailure, "Fixing Iqn entry for Disk %d Volume %d\n", disk.slot, entry.first);
        // Changed in the configuration's own list, so the copy written below carries the repair.
        target.backingStore = PartitionLink(disk.slot, entry.first);
        repaired = true;
      } else {
        continue;
      }
      volume.location = target.name;
      volume.allowedAddress = target.acl;
      volume.type = kVolumeIscsi;
      // One target belongs to one volume, but a later target that matches the same volume replaces
      // these values.
      break;
    }
  }
  if (!repaired) return;

  std::vector<ActiveTarget> copy = config.targets;
  // The file must be written before tgt-admin runs, because the update takes the targets from it;
  // after a failed write the daemon is left alone.
  if (!config.WriteTargetConfig(copy, false, false)) {
    Log(kLogFailure, "Error saving target settings to configuration file while reconfiguring iqn");
    return;
  }
  int32_t status = -1;
  std::string output;
  if (!RunTgtAdmin(kTgtUpdate, programs::kAllTargets, status, output)) return;
  if (status != 0) {
    Log(kLogFailure, "tgt-admin error '%d'  while reconfiguring iscsi target - %s ", status,
        output.c_str());
  } else {
    Log(kLogProgress, "iscsi target reconfigured successfully");
  }
}

}  // namespace nk
