// Module volumes the kernel has made read-only: with errors=remount-ro, a
// filesystem error turns the mount read-only and every recording written to
// it fails from then on.
#include <vector>

#include "host/log.h"
#include "host/system_paths.h"
#include "manager/health_watch.h"
#include "operations/filesystem_check.h"
#include "operations/mount_table.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

// True when the fstab line at the mount point asks for a read-only mount:
// then the mount is read-only on purpose.
bool AskedReadOnly(const CSystemConfig& config, const std::string& mountPath) {
  for (const Mount& mount : config.mounts) {
    if (!mount.fstabEntry || mount.state == kDeleted || !SamePath(mount.mountPath, mountPath)) {
      continue;
    }
    const std::string& options = mount.fstabOptions.empty() ? mount.options : mount.fstabOptions;
    return OptionsSayReadOnly(options);
  }
  return false;
}

}  // namespace

void CHealthWatch::WatchVolumes(const std::map<int32_t, Disk>& disks, const CSystemConfig& config) {
  std::map<std::pair<int32_t, int32_t>, std::string> still;
  for (const auto& item : disks) {
    const Disk& disk = item.second;
    if (disk.state == kDeleted) continue;
    for (const auto& entry : disk.volumes) {
      const int32_t volume = entry.first;
      const std::string mountPath = VolumeMountPath(disk.slot, volume);
      const std::string partition = ResolveSystemPath(PartitionLink(disk.slot, volume));
      TableMount mount;
      if (partition.empty() || !MountOfPartitionAt(mountPath, partition, mount)) continue;
      const auto key = std::make_pair(disk.slot, volume);
      const std::string name = VolumeName(disk.slot, volume);
      const bool named = readOnly_.count(key) > 0;
      if (!OptionsSayReadOnly(mount.options) || AskedReadOnly(config, mountPath)) {
        if (named) {
          Log(kLogProgress, "Volume %s on %s is writable again", name.c_str(), partition.c_str());
        }
        continue;
      }
      still[key] = partition;
      if (named) continue;
      // The kernel records the error in the superblock, which can be read
      // while the filesystem is mounted.
      Superblock superblock;
      std::string reason;
      if (ReadSuperblock(disk.slot, volume, superblock)) reason = DescribeErrors(superblock);
      Log(kLogSerious,
          "Volume %s on %s has been made read-only after a filesystem error: nothing can be "
          "recorded on it%s%s%s",
          name.c_str(), partition.c_str(), reason.empty() ? "" : " (the filesystem records ",
          reason.c_str(), reason.empty() ? "" : ")");
    }
  }
  readOnly_.swap(still);
}

}  // namespace nk
