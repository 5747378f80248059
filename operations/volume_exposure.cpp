#include "operations/volume_exposure.h"

#include <glob.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "host/log.h"
#include "host/system_paths.h"
#include "operations/module_names.h"
#include "operations/mount_table.h"
#include "operations/status_reporter.h"
#include "operations/volume_names.h"
#include "sysconfig/config_parsers.h"
#include "sysconfig/same_path.h"

namespace nk {
namespace {

constexpr const char kTargetsConfiguration[] = "/etc/tgt/targets.conf";
constexpr int kIncludeDepth = 8;  // include lines followed this deep
constexpr int32_t kNotMounted = -10;
constexpr int32_t kTargetNotCreated = -13;

// The names of the volume's partition: its kernel device and what it and the
// partition link resolve to.
std::vector<std::string> PartitionNames(const Disk& disk, int32_t volume) {
  std::vector<std::string> names;
  auto found = disk.volumes.find(volume);
  if (found != disk.volumes.end() && !found->second.device.empty()) {
    names.push_back(found->second.device);
    names.push_back(ResolveSystemPath(found->second.device));
  }
  names.push_back(ResolveSystemPath(PartitionLink(disk.slot, volume)));
  return names;
}

bool IsPartition(const std::string& path, const std::vector<std::string>& names) {
  if (path.empty() || path[0] != '/') return false;  // the daemon's "None"
  std::string resolved = ResolveSystemPath(path);
  for (const std::string& name : names) {
    if (SamePath(path, name) || SamePath(resolved, name)) return true;
  }
  return false;
}

// A mount at a mount point of a slot whose partition link leads nowhere: what
// a disk that left the slot left behind, whatever kernel name it shows (the
// kernel may have given that name to this disk since).
bool LeftBehind(const TableMount& mount) {
  NamedVolume name;
  return ReadPathAtModuleMountPoint(mount.path, name) &&
         ResolveSystemPath(PartitionLink(name.slot, name.volume)).empty();
}

// The first mount point of the partition in the mount table (a bind mount of
// it shows the partition as its source too); empty when it is not mounted.
std::string MountedAt(const std::vector<std::string>& names) {
  for (const TableMount& mount : ReadMountTable()) {
    if (IsPartition(mount.source, names) && !LeftBehind(mount)) return mount.path;
  }
  return std::string();
}

// The targets of a configuration file and of the files its include lines
// name, as tgt-admin reads them. A file that exists but cannot be read is
// named in unread.
void ReadConfiguredTargets(const std::string& path, int depth,
                           std::vector<ConfiguredTarget>& targets,
                           std::vector<std::string>& unread) {
  std::ifstream file(SystemPath(path));
  if (!file) {
    if (SystemPathExists(path)) unread.push_back(path);
    return;
  }
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> includes;
  ParseTargetsConfiguration(text.str(), targets, includes);
  if (depth == 0) return;
  std::string root = SystemPath("");
  for (const std::string& pattern : includes) {
    std::string absolute =
        pattern[0] == '/' ? pattern : path.substr(0, path.rfind('/') + 1) + pattern;
    glob_t found;
    if (glob(SystemPath(absolute).c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        std::string match = found.gl_pathv[i];
        ReadConfiguredTargets(match.substr(root.size()), depth - 1, targets, unread);
      }
    }
    globfree(&found);
  }
}

}  // namespace

std::string IscsiExposureConflict(const Disk& disk, const CSystemConfig& config, int32_t volume) {
  std::vector<std::string> names = PartitionNames(disk, volume);
  std::string mountedAt = MountedAt(names);
  if (!mountedAt.empty()) return "the partition is mounted on " + mountedAt;

  const NameScope scope{disk.slot, volume};
  for (const IniSection& section : config.sambaSections) {
    if (section.state == kDeleted) continue;
    std::string path = SectionValue(section, "path");
    if (PathAtMountPointInScope(path, scope)) {
      return "the Samba share [" + section.name + "] points at " + path;
    }
  }
  for (const auto& item : config.nfsExports) {
    if (item.second.state == kDeleted) continue;
    if (PathAtMountPointInScope(item.first, scope)) {
      return "the NFS export " + item.first + " holds it";
    }
  }
  return std::string();
}

std::string ShareExposureConflict(const Disk& disk, const CSystemConfig& config, int32_t volume) {
  std::vector<std::string> names = PartitionNames(disk, volume);
  for (const ActiveTarget& target : config.targets) {
    if (target.state != kDeleted && IsPartition(target.backingStore, names)) {
      return "the iSCSI target " + target.name + " serves it";
    }
  }
  std::vector<ConfiguredTarget> configured;
  std::vector<std::string> unread;
  ReadConfiguredTargets(kTargetsConfiguration, kIncludeDepth, configured, unread);
  for (const ConfiguredTarget& target : configured) {
    for (const std::string& store : target.stores) {
      if (IsPartition(store, names)) {
        return "the targets configuration serves it as " + target.name + " (" + store + ")";
      }
    }
  }
  for (const std::string& path : unread) {
    Log(kLogFailure, "Cannot read %s: its targets are not checked against volume %d of disk '%s'",
        path.c_str(), volume, disk.device.c_str());
  }
  return std::string();
}

bool IscsiPublishAllowed(const Disk& disk, const CSystemConfig& config, int32_t volume) {
  std::string conflict = IscsiExposureConflict(disk, config, volume);
  if (conflict.empty()) return true;
  Log(kLogFailure, "Refusing to publish volume %d of disk '%s' as an iSCSI target: %s", volume,
      disk.device.c_str(), conflict.c_str());
  SendStatus(disk, kTargetNotCreated, true, volume);
  return false;
}

bool ShareMountAllowed(const Disk& disk, const CSystemConfig& config, int32_t volume) {
  std::string conflict = ShareExposureConflict(disk, config, volume);
  if (conflict.empty()) return true;
  Log(kLogFailure, "Refusing to mount volume %d of disk '%s' for a share: %s", volume,
      disk.device.c_str(), conflict.c_str());
  SendStatus(disk, kNotMounted, true, volume);
  return false;
}

}  // namespace nk
