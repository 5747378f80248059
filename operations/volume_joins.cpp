#include "operations/volume_joins.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "operations/share_password.h"
#include "operations/volume_names.h"
#include "operations/write_guard.h"
#include "sysconfig/same_path.h"

namespace nk {
namespace {

constexpr char kIqnPrefix[] = "iqn.vozizoduvivod:disk";

bool VolumeCountWithinLimits(const Disk& disk) {
  uint64_t count = disk.volumes.size();
  return count <= disk.maxVolumes && count >= disk.minVolumes;
}

OplocksState SectionOplocks(const IniSection& section) {
  OplocksState state = kOplocksUnset;
  for (const auto& entry : section.entries) {
    if (entry.first == programs::kOplocks) {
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
    if (number > UINT32_MAX) return false;
    number = number * 10 + uint64_t(text[position] - '0');
    ++position;
  }
  return position > start;
}

// True when the target name starts with a name made for a slot and a volume
// ("iqn.vozizoduvivod:disk" slot ".vol" volume); the rest is the serial
// number and not looked at.
bool ParseMadeName(const std::string& name, uint64_t& slot, uint64_t& volume) {
  const std::string prefix = kIqnPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t position = prefix.size();
  if (!ReadNumber(name, position, slot)) return false;
  if (name.compare(position, 4, ".vol") != 0) return false;
  position += 4;
  return ReadNumber(name, position, volume);
}

std::string JoinHosts(const NfsExport& exported) {
  std::string hosts;
  for (const NfsClient& client : exported.clients) {
    if (!hosts.empty()) hosts += ",";
    hosts += client.host;
  }
  return hosts;
}

}  // namespace

void CVolumeJoins::IndexMounts() {
  if (mountsIndexed_) return;
  mountsIndexed_ = true;
  for (const Mount& mount : config_.mounts) {
    if (mount.state == kDeleted || mount.mountPath.empty()) continue;
    mountsByPath_[PathKey(mount.mountPath)].push_back(&mount);
  }
}

// Every share is walked once, in file order. For each device the share's
// path is mounted from, the first such mount record counts; the shares of a
// device are kept in file order.
void CVolumeJoins::IndexShares() {
  sharesIndexed_ = true;
  IndexMounts();
  const std::vector<IniSection>& sections = config_.sambaSections;
  for (size_t i = 0; i < sections.size(); ++i) {
    const IniSection& section = sections[i];
    if (section.state == kDeleted) continue;
    std::string path = SectionValue(section, "path");
    if (path.empty()) continue;
    auto mounts = mountsByPath_.find(PathKey(path));
    if (mounts == mountsByPath_.end()) continue;
    for (const Mount* mount : mounts->second) {
      for (const std::string* device : {&mount->device, &mount->fstabDevice}) {
        if (device->empty()) continue;
        std::vector<SambaJoin>& joins = shares_[PathKey(*device)];
        if (!joins.empty() && joins.back().sectionIndex == i) continue;
        joins.push_back(SambaJoin{mount, &section, i});
      }
    }
  }
}

// Every export is walked once, in path order; the first export (and its
// first mount record) that a device is mounted for counts.
void CVolumeJoins::IndexExports() {
  exportsIndexed_ = true;
  IndexMounts();
  for (const auto& exported : config_.nfsExports) {
    if (exported.first.empty()) continue;
    auto mounts = mountsByPath_.find(PathKey(exported.first));
    if (mounts == mountsByPath_.end()) continue;
    for (const Mount* mount : mounts->second) {
      if (mount->device.empty()) continue;
      exports_.emplace(PathKey(mount->device), NfsJoin{mount, &exported.first, &exported.second});
    }
  }
}

void CVolumeJoins::ResolveTarget(TargetEntry& entry, size_t index) {
  if (entry.resolved) {
    std::vector<size_t>& same = targetsByStore_[entry.key];
    same.erase(std::remove(same.begin(), same.end(), index), same.end());
  }
  entry.store = config_.targets[index].backingStore;
  auto known = resolvedStores_.find(entry.store);
  if (known == resolvedStores_.end()) {
    known = resolvedStores_.emplace(entry.store, ResolveSystemPath(entry.store)).first;
  }
  entry.resolved = !known->second.empty();
  entry.key = entry.resolved ? PathKey(known->second) : std::string();
  if (!entry.resolved) return;
  std::vector<size_t>& same = targetsByStore_[entry.key];
  same.insert(std::lower_bound(same.begin(), same.end(), index), index);
}

void CVolumeJoins::IndexTargets() {
  targetsIndexed_ = true;
  targets_.assign(config_.targets.size(), TargetEntry());
  targetsByStore_.clear();
  targetsBySlot_.clear();
  for (size_t i = 0; i < targets_.size(); ++i) {
    TargetEntry& entry = targets_[i];
    ResolveTarget(entry, i);
    entry.named = ParseMadeName(config_.targets[i].name, entry.nameSlot, entry.nameVolume);
    if (entry.named) targetsBySlot_[entry.nameSlot].push_back(i);
  }
}

void CVolumeJoins::MatchSambaShares(Disk& disk) {
  if (!VolumeCountWithinLimits(disk)) return;
  if (!sharesIndexed_) IndexShares();
  for (auto& entry : disk.volumes) {
    Volume& volume = entry.second;
    if (volume.device.empty()) continue;
    auto found = shares_.find(PathKey(volume.device));
    if (found == shares_.end()) continue;
    // The module's own share is the volume's publication; a site share on
    // the volume stands for it only when the module's is not there.
    const std::string own = SambaShareName(disk.slot, entry.first);
    const SambaJoin* join = &found->second.back();
    for (const SambaJoin& candidate : found->second) {
      if (candidate.section->name == own) join = &candidate;
    }
    const IniSection& section = *join->section;
    volume.mountPath = join->mount->mountPath;
    volume.location = section.name;
    volume.type = kVolumeSamba;
    volume.userName = SectionValue(section, "valid users");
    volume.password = DefaultSharePassword();
    volume.oplocks = SectionOplocks(section);
  }
}

void CVolumeJoins::MatchNfsExports(Disk& disk) {
  if (!VolumeCountWithinLimits(disk)) return;
  if (!exportsIndexed_) IndexExports();
  for (auto& entry : disk.volumes) {
    Volume& volume = entry.second;
    if (volume.device.empty()) continue;
    auto found = exports_.find(PathKey(volume.device));
    if (found == exports_.end()) continue;
    volume.mountPath = found->second.mount->mountPath;
    volume.location = *found->second.path;
    volume.type = kVolumeNfs;
    volume.allowedAddress = JoinHosts(*found->second.exported);
  }
}

// Each target joins the first volume in number order that it is backed by
// or was named for; only the targets that can join one of this disk's
// volumes are looked at, in model order.
void CVolumeJoins::MatchIscsiTargets(Disk& disk, CSystemConfig& config) {
  if (!targetsIndexed_ || targets_.size() != config.targets.size()) IndexTargets();
  std::unordered_map<std::string, int32_t> volumeByKey;  // the first volume of each device
  for (const auto& entry : disk.volumes) {
    if (!entry.second.device.empty())
      volumeByKey.emplace(PathKey(entry.second.device), entry.first);
  }
  std::vector<size_t> candidates;
  for (const auto& item : volumeByKey) {
    auto found = targetsByStore_.find(item.first);
    if (found == targetsByStore_.end()) continue;
    candidates.insert(candidates.end(), found->second.begin(), found->second.end());
  }
  if (disk.slot >= 0) {
    auto found = targetsBySlot_.find(uint64_t(disk.slot));
    if (found != targetsBySlot_.end()) {
      candidates.insert(candidates.end(), found->second.begin(), found->second.end());
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  bool repaired = false;
  const auto none = disk.volumes.end();
  for (size_t index : candidates) {
    ActiveTarget& target = config.targets[index];
    TargetEntry& entry = targets_[index];
    auto backed = none;
    if (entry.resolved) {
      auto found = volumeByKey.find(entry.key);
      if (found != volumeByKey.end()) backed = disk.volumes.find(found->second);
    }
    auto named = none;
    if (entry.named && disk.slot >= 0 && entry.nameSlot == uint64_t(disk.slot) &&
        entry.nameVolume <= uint64_t(INT32_MAX)) {
      named = disk.volumes.find(static_cast<int32_t>(entry.nameVolume));
    }
    const bool repair = named != none && (backed == none || named->first < backed->first);
    auto joined = repair ? named : backed;
    if (joined == none) continue;
    if (repair) {
      // This target lost its backing store; it is given the volume's link
      // only when that leads to the disk judged in the slot.
      if (!MayWritePartition(disk, joined->first, PartitionLink(disk.slot, joined->first),
                             programs::kTgtAdmin)) {
        continue;
      }
      Log(kLogFailure, "Fixing Iqn entry for Disk %d Volume %d\n", disk.slot, joined->first);
      target.backingStore = PartitionLink(disk.slot, joined->first);
      repaired = true;
      ResolveTarget(entry, index);
    }
    joined->second.location = target.name;
    joined->second.allowedAddress = target.acl;
    joined->second.type = kVolumeIscsi;
  }
  if (!repaired) return;

  std::vector<ActiveTarget> copy = config.targets;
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

void MatchSambaShares(Disk& disk, const CSystemConfig& config) {
  CVolumeJoins(config).MatchSambaShares(disk);
}

void MatchNfsExports(Disk& disk, const CSystemConfig& config) {
  CVolumeJoins(config).MatchNfsExports(disk);
}

void MatchIscsiTargets(Disk& disk, CSystemConfig& config) {
  CVolumeJoins(config).MatchIscsiTargets(disk, config);
}

}  // namespace nk
