#include "operations/samba_shares.h"

#include <vector>

#include "host/log.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "operations/module_names.h"
#include "operations/mount_points.h"
#include "operations/share_owner.h"
#include "operations/slot_leftovers.h"
#include "operations/status_reporter.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

constexpr int32_t kNotMounted = -7;
constexpr int32_t kShareMissing = -8;
constexpr int32_t kFstabNotWritten = -9;
constexpr int32_t kSambaNotWritten = -11;
constexpr int32_t kOwnerNotChanged = -16;
// Sent for two purposes: as an interim status before the unmount starts, and as the final one when
// it fails.
constexpr int32_t kUnmounting = -17;
constexpr int32_t kOplocksNotSet = -18;
constexpr int kUnmountAttempts = 10;

// The path with repeated and trailing slashes removed.
std::string PlainPath(const std::string& path) {
  std::string plain;
  for (char c : path) {
    if (c == '/' && !plain.empty() && plain.back() == '/') continue;
    plain += c;
  }
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  return plain;
}

// True when path is directory or lies below it.
bool PathWithin(const std::string& path, const std::string& directory) {
  if (path.empty() || directory.empty()) return false;
  std::string inner = PlainPath(path);
  std::string outer = PlainPath(directory);
  if (inner == outer) return true;
  if (outer == "/") return inner.front() == '/';
  return inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

// Sets the last entry with that key to value, or appends one.
void SetValue(IniSection& section, const std::string& key, const std::string& value) {
  for (auto it = section.entries.rbegin(); it != section.entries.rend(); ++it) {
    if (it->first != key) continue;
    it->second = value;
    return;
  }
  section.entries.emplace_back(key, value);
}

}  // namespace

std::vector<std::string> OtherSharesWithin(const CSystemConfig& config, const std::string& ownShare,
                                           const std::string& directory) {
  return OtherSharesWithin(config.sambaSections, ownShare, directory);
}

std::vector<std::string> OtherSharesWithin(const std::vector<IniSection>& sections,
                                           const std::string& ownShare,
                                           const std::string& directory) {
  std::vector<std::string> names;
  for (const IniSection& section : sections) {
    if (section.state == kDeleted || section.name == ownShare) continue;
    for (const auto& entry : section.entries) {
      // "directory" is Samba's other name for "path".
      if ((entry.first == "path" || entry.first == "directory") &&
          PathWithin(entry.second, directory)) {
        names.push_back(section.name);
        break;
      }
    }
  }
  return names;
}

IniSection BuildShareSection(int32_t slot, int32_t volume) {
  IniSection section;
  section.state = kNew;
  section.name = SambaShareName(slot, volume);
  // MatchSambaShares finds the volume again by "path" and reports "valid users" as its user name,
  // so a change to either key must be made there too. Slot 2, volume 1 gives section disk2.1 with
  // path /mnt/zorv/2.1.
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
  // The share is all the volume is published as: an export of it, its bind
  // mount and lines, a target of it go (stale ones too).
  if (!LeaveOnly(disk, config, volume, kKeepVolumeMount | kKeepShare,
                 "publishing it as a Samba share"))
    return false;
  IniSection section = BuildShareSection(disk.slot, volume);
  std::vector<IniSection> sections = config.sambaSections;
  bool known = false;    // smb.conf has the share
  bool present = false;  // and it points at the volume
  for (IniSection& existing : sections) {
    if (existing.name != section.name || existing.state == kDeleted) continue;
    known = true;
    // Samba serves the share as smb.conf holds it: one whose path is no
    // longer the volume's gets the path back, the rest of it stays.
    if (SamePath(SectionValue(existing, "path"), mountPath)) {
      Log(kLogProgress, "samba share for %s already exists", disk.device.c_str());
      present = true;
    } else {
      Log(kLogFailure, "samba share '%s' does not point at '%s': its path is set again",
          section.name.c_str(), mountPath.c_str());
      SetValue(existing, "path", mountPath);
    }
    break;
  }
  if (!present) {
    if (!known) sections.push_back(section);
    if (!config.WriteSambaConfig(sections, false)) {
      Log(kLogFailure, "error writing to the samba config file for '%s'", disk.device.c_str());
      SendStatus(disk, kSambaNotWritten, true, volume);
      return false;
    }
    Log(kLogProgress, "samba share created successfully for '%s'", disk.device.c_str());
  }
  // Given on every publication: a power cut may have taken the last change
  // back, and the share is of no use to its clients without it.
  if (EnsureShareOwner(mountPath, config)) {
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

  // Only the module's own share of the volume is removed (however smb.conf
  // spells it): a site share that the inventory found on the volume is not
  // the module's to drop.
  const NameScope scope{disk.slot, volume};
  const std::string ownShare = SambaShareName(disk.slot, volume);
  std::vector<IniSection> sections = config.sambaSections;
  bool sectionFound = false;
  for (IniSection& section : sections) {
    if (section.state != kDeleted && ShareInScope(section.name, scope)) {
      section.state = kDeleted;
      sectionFound = true;
    }
  }
  if (!sectionFound) {
    Log(kLogFailure, "samba share selected for deletion does not exist");
    SendStatus(disk, kShareMissing, true, volume);
    return false;
  }
  // Without a good reading of smb.conf no one can tell which other shares
  // use the volume; the unmount waits for one.
  if (!config.sambaRead) {
    Log(kLogFailure, "samba share '%s' not removed: smb.conf could not be read", ownShare.c_str());
    SendStatus(disk, kSambaNotWritten, true, volume);
    return false;
  }
  // Unmounting the volume would leave another share pointing at the empty
  // mount point below it.
  std::vector<std::string> others = OtherSharesWithin(sections, ownShare, share.mountPath);
  if (!others.empty()) {
    std::string names;
    for (const std::string& name : others) names += (names.empty() ? "" : ", ") + name;
    Log(kLogFailure,
        "samba share '%s' not removed and '%s' left mounted: also shared by samba share(s) %s",
        ownShare.c_str(), share.mountPath.c_str(), names.c_str());
    SendStatus(disk, kUnmounting, true, volume);
    return false;
  }

  // Whatever else stands under the volume's names goes first: an export of
  // it, its bind mount and lines, a target of it.
  if (!LeaveOnly(disk, config, volume, kKeepVolumeMount | kKeepShare,
                 "withdrawing its Samba share"))
    return false;

  // The volume's mount point loses every line, whichever the module read.
  std::vector<Mount> mounts = config.mounts;
  for (Mount& mount : mounts) {
    if (mount.mountPath == share.mountPath) mount.state = kDeleted;
  }
  std::vector<std::string> lines = FstabLinesAt(config, share.mountPath);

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
  if (!config.WriteFstab(mounts, lines)) {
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
  // Both properties are attempted even if the first fails, since the results are combined only
  // afterwards.
  bool oplocks = config.UpdateSambaProperty(share, programs::kOplocks, value);
  bool level2 = config.UpdateSambaProperty(share, programs::kLevel2Oplocks, value);
  SendStatus(disk, oplocks && level2 ? 0 : kOplocksNotSet, true, volume);
}

}  // namespace nk
