#include "operations/samba_shares.h"

#include <vector>

#include "host/log.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "manager/operation_status.h"
#include "operations/mount_points.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

constexpr int32_t kNotMounted = -7;
constexpr int32_t kShareMissing = -8;
constexpr int32_t kFstabNotWritten = -9;
constexpr int32_t kSambaNotWritten = -11;
constexpr int32_t kOwnerNotChanged = -16;
constexpr int32_t kUnmounting = -17;
constexpr int32_t kOplocksNotSet = -18;
constexpr int kUnmountAttempts = 10;

}  // namespace

IniSection BuildShareSection(int32_t slot, int32_t volume) {
  IniSection section;
  section.state = kNew;
  section.name = SambaShareName(slot, volume);
  section.entries = {
      {"comment", "Archive target for " + section.name},
      {"path", VolumeMountPath(slot, volume)},
      {"browsable", "yes"},
      {"read only", "no"},
      {"guest ok", "yes"},
      {"writable", "yes"},
      {"create mask", "0775"},
      {"directory mask", "0775"},
      {"valid users", "admin"},
  };
  return section;
}

bool CreateSambaShare(Disk& disk, CSystemConfig& config, int32_t volume) {
  std::string mountPath = VolumeMountPath(disk.slot, volume);
  if (!IsMountPoint(mountPath)) {
    Log(kLogFailure, "error creating samba share for %s - partition not mounted",
        disk.device.c_str());
    SendStatus(disk, kNotMounted, true, volume);
    return false;
  }
  IniSection section = BuildShareSection(disk.slot, volume);
  std::vector<IniSection> sections = config.sambaSections;
  for (const IniSection& existing : sections) {
    if (existing.name == section.name) {
      Log(kLogFailure, "samba share for %s already exists", disk.device.c_str());
      SendStatus(disk, 0, true, volume);
      return false;
    }
  }
  sections.push_back(section);
  if (!config.WriteSambaConfig(sections, false)) {
    Log(kLogFailure, "error writing to the samba config file for '%s'", disk.device.c_str());
    SendStatus(disk, kSambaNotWritten, true, volume);
    return false;
  }
  Log(kLogProgress, "samba share created successfully for '%s'", disk.device.c_str());
  if (ChangeOwner(mountPath, config.ownerName)) {
    Log(kLogProgress,
        "changed ownership of samba share for disk mounted at '%s' to user %s, userid %d groupid "
        "%d",
        mountPath.c_str(), config.ownerName.c_str(), static_cast<int>(config.ownerUid),
        static_cast<int>(config.ownerGid));
    SendStatus(disk, 0, true, volume);
  } else {
    Log(kLogFailure, "error changing owner and group of shared samba directory for mount '%s'",
        mountPath.c_str());
    SendStatus(disk, kOwnerNotChanged, true, volume);
  }
  return true;
}

bool RemoveSambaShare(Disk& disk, CSystemConfig& config, int32_t volume, bool killUsers) {
  auto found = disk.volumes.find(volume);
  if (found == disk.volumes.end()) {
    Log(kLogFailure, "partition '%d' selected for removal not found on disk '%s'", volume,
        disk.device.c_str());
    return false;
  }
  const Volume& share = found->second;

  std::vector<IniSection> sections = config.sambaSections;
  bool sectionFound = false;
  for (IniSection& section : sections) {
    if (section.name == share.location) {
      section.state = kDeleted;
      sectionFound = true;
      break;
    }
  }
  std::vector<Mount> mounts = config.mounts;
  for (Mount& mount : mounts) {
    if (mount.mountPath == share.mountPath) {
      mount.state = kDeleted;
      break;
    }
  }
  if (!sectionFound) {
    Log(kLogFailure, "samba share selected for deletion does not exist");
    SendStatus(disk, kShareMissing, true, volume);
    return false;
  }

  SendStatus(disk, kUnmounting, false, volume);
  if (!Unmount(share.mountPath, kUnmountAttempts, killUsers)) {
    Log(kLogFailure, "failed to unmount the filesystem '%s' ", share.mountPath.c_str());
    SendStatus(disk, kUnmounting, true, volume);
    return false;
  }
  if (!config.WriteSambaConfig(sections, false)) {
    Log(kLogProgress, "failed to update samba settings to file");
    SendStatus(disk, kSambaNotWritten, true, volume);
    return false;
  }
  if (!config.WriteFstab(mounts)) {
    Log(kLogFailure,
        "samba share removed and file system unmounted successfully, but there was an error "
        "updating the fstab file");
    SendStatus(disk, kFstabNotWritten, true, volume);
    return false;
  }
  config.RefreshMounts();  // the model follows the fstab just written
  Log(kLogProgress, "samba share on '%s' removed successfully", disk.device.c_str());
  RemoveEmptyDirectory(share.mountPath);
  SendStatus(disk, 0, true, volume);
  return true;
}

void SetShareOplocks(Disk& disk, CSystemConfig& config, int32_t volume, bool enabled) {
  std::string share = SambaShareName(disk.slot, volume);
  const char* value = enabled ? programs::kYes : programs::kNo;
  bool oplocks = config.UpdateSambaProperty(share, programs::kOplocks, value);
  bool level2 = config.UpdateSambaProperty(share, programs::kLevel2Oplocks, value);
  SendStatus(disk, oplocks && level2 ? 0 : kOplocksNotSet, true, volume);
}

}  // namespace nk
