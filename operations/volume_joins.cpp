#include "operations/volume_joins.h"

#include <algorithm>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "operations/module_names.h"
#include "operations/share_password.h"
#include "operations/volume_names.h"
#include "operations/write_guard.h"
#include "sysconfig/same_path.h"

namespace nk {
namespace {

// The limits must be computed first: with both at 0, a disk that has volumes is skipped by the
// Samba and NFS joins.
bool VolumeCountWithinLimits(const Disk& disk) {
  uint64_t count = disk.volumes.size();
  return count <= disk.maxVolumes && count >= disk.minVolumes;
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

// Before a later join replaces what an earlier one of this refresh found,
// the earlier publication is noted: the status shows one type, the log every
// publication.
void NoteEarlierPublication(Volume& volume) {
  std::string earlier;
  switch (volume.type) {
    case kVolumeSamba:
      earlier = "Samba share [" + volume.location + "]";
      break;
    case kVolumeIscsi:
      earlier = "iSCSI target " + volume.location;
      break;
    case kVolumeNfs:
      earlier = "NFS export " + volume.location;
      break;
    default:
      return;
  }
  volume.alsoPublished += (volume.alsoPublished.empty() ? "" : ", ") + earlier;
}

uint64_t VolumeKey(int32_t slot, int32_t volume) {
  return (uint64_t(uint32_t(slot)) << 32) | uint32_t(volume);
}

std::string JoinHosts(const NfsExport& exported) {
  std::string hosts;
  for (const NfsClient& client : exported.clients) {
    if (!hosts.empty()) hosts += ",";
    hosts += client.host;
  }
  return hosts;
}

// A mount at (or below) a volume's mount point is of that volume alone,
// whatever device it shows: the mount a pulled disk left names a kernel
// device that a disk in another slot may have been given since, and it is no
// mount of that disk.
bool MountOfAnotherVolume(const Mount& mount, int32_t slot, int32_t volume) {
  NamedVolume name;
  return ReadPathAtModuleMountPoint(mount.mountPath, name) &&
         (name.slot != slot || name.volume != volume);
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
    NamedVolume name;
    if (ReadShareName(section.name, name)) ownShares_[VolumeKey(name.slot, name.volume)] = &section;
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
    NamedVolume name;
    if (ReadNfsDirectory(exported.first, name)) {
      const Mount* mount = mounts == mountsByPath_.end() ? nullptr : mounts->second.front();
      ownExports_.emplace(VolumeKey(name.slot, name.volume),
                          NfsJoin{mount, &exported.first, &exported.second});
    }
    if (mounts == mountsByPath_.end()) continue;
    for (const Mount* mount : mounts->second) {
      if (mount->device.empty()) continue;
      std::vector<NfsJoin>& joins = exports_[PathKey(mount->device)];
      if (!joins.empty() && joins.back().path == &exported.first) continue;
      joins.push_back(NfsJoin{mount, &exported.first, &exported.second});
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
    NamedVolume name;
    entry.named = ReadTargetName(config_.targets[i].name, name);
    if (!entry.named) continue;
    entry.nameSlot = name.slot;
    entry.nameVolume = name.volume;
    targetsBySlot_[entry.nameSlot].push_back(i);
  }
}

void CVolumeJoins::MatchSambaShares(Disk& disk) {
  if (!VolumeCountWithinLimits(disk)) return;
  if (!sharesIndexed_) IndexShares();
  for (auto& entry : disk.volumes) {
    Volume& volume = entry.second;
    if (volume.device.empty()) continue;
    // The module's own share is the volume's publication; a site share on
    // the volume stands for it only when the module's is not there.
    auto own = ownShares_.find(VolumeKey(disk.slot, entry.first));
    auto found = shares_.find(PathKey(volume.device));
    const SambaJoin* join = nullptr;
    if (found != shares_.end()) {
      const SambaJoin* ownJoin = nullptr;
      for (const SambaJoin& candidate : found->second) {
        if (MountOfAnotherVolume(*candidate.mount, disk.slot, entry.first)) continue;
        join = &candidate;
        if (own != ownShares_.end() && candidate.section == own->second) ownJoin = &candidate;
      }
      if (ownJoin != nullptr) join = ownJoin;
    }
    if (own != ownShares_.end() && (join == nullptr || join->section != own->second)) {
      // Not on the volume's mount point: shared all the same, under its name.
      join = nullptr;
    }
    if (join == nullptr && own == ownShares_.end()) continue;
    const IniSection& section = join != nullptr ? *join->section : *own->second;
    NoteEarlierPublication(volume);
    // A share that is not on the volume's mount point stands for the volume
    // under its name: the mount point it is withdrawn from is the volume's.
    volume.mountPath =
        join != nullptr ? join->mount->mountPath : VolumeMountPath(disk.slot, entry.first);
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
    // The module's own export is the volume's publication, whatever is
    // mounted at its directory now.
    const NfsJoin* join = nullptr;
    auto own = ownExports_.find(VolumeKey(disk.slot, entry.first));
    if (own != ownExports_.end()) {
      join = &own->second;
    } else {
      auto found = exports_.find(PathKey(volume.device));
      if (found == exports_.end()) continue;
      for (const NfsJoin& candidate : found->second) {
        if (MountOfAnotherVolume(*candidate.mount, disk.slot, entry.first)) continue;
        join = &candidate;
        break;
      }
      if (join == nullptr) continue;
    }
    NoteEarlierPublication(volume);
    volume.mountPath = join->mount != nullptr ? join->mount->mountPath : *join->path;
    volume.location = *join->path;
    volume.type = kVolumeNfs;
    volume.allowedAddress = JoinHosts(*join->exported);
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
  auto bySlot = targetsBySlot_.find(disk.slot);
  if (bySlot != targetsBySlot_.end()) {
    candidates.insert(candidates.end(), bySlot->second.begin(), bySlot->second.end());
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
    if (entry.named && entry.nameSlot == disk.slot) named = disk.volumes.find(entry.nameVolume);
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
    NoteEarlierPublication(joined->second);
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
