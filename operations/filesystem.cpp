#include "operations/filesystem.h"

#include <vector>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/client.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"
#include "operations/filesystem_check.h"
#include "operations/filesystem_probe.h"
#include "operations/inventory.h"
#include "operations/module_user.h"
#include "operations/mount_table.h"
#include "operations/slot_leftovers.h"
#include "operations/status_reporter.h"
#include "operations/volume_exposure.h"
#include "operations/volume_names.h"
#include "operations/write_guard.h"

namespace nk {

const char kVolumeMountOptions[] = "relatime,errors=remount-ro,nofail";
const char kBindMountOptions[] = "bind,nofail";
const int32_t kVolumeCheckPass = 2;

namespace {

constexpr int32_t kFormatFailed = -6;
constexpr int32_t kFstabNotWritten = -9;
constexpr int32_t kNotMounted = -10;

// When lsblk (read from udev's database, which can lag behind the disk) shows
// no labelled ext4 filesystem, asks the partition itself. True when the
// module's filesystem is there; the volume then takes the probed type and
// label. probed tells whether the probe gave an answer at all.
bool ProbeForLabelledExt4(Volume& volume, const std::string& link, bool& probed) {
  FilesystemProbe probe;
  probed = ProbeFilesystem(link, probe);
  // An answer without a labelled ext4 leaves the volume's fields alone but keeps probed true, and
  // that combination is what lets MountVolume format.
  if (!probed || !IsLabelledExt4(probe.type, probe.label)) return false;
  volume.fsType = probe.type;
  volume.label = probe.label;
  return true;
}

// A publication needs the volume writable: a volume the kernel shows
// read-only (after a filesystem error, with errors=remount-ro) is refused,
// nothing could be recorded on it. It stays mounted: unmounting it is a
// person's decision (or a withdrawal's), and its filesystem is checked before
// the next mount.
bool WritableForRequest(const Disk& disk, int32_t volume, const std::string& mountPath,
                        const std::string& partition) {
  TableMount mount;
  if (!MountOfPartitionAt(mountPath, partition, mount) || !OptionsSayReadOnly(mount.options)) {
    return true;
  }
  Log(kLogSerious,
      "Volume %d.%d on %s is read-only: it is not published, nothing could be recorded on it "
      "(withdraw it, or unmount %s, then publish it again: its filesystem is checked before it is "
      "mounted)",
      disk.slot, volume, partition.c_str(), mountPath.c_str());
  return false;
}

}  // namespace

bool FormatVolume(Disk& disk, int32_t volume) {
  SendStatus(disk, kFormatFailed, false, volume);
  std::string label = VolumeMountPath(disk.slot, volume);
  std::string link = PartitionLink(disk.slot, volume);
  std::string resolved = ResolveSystemPath(link);
  if (!MayWritePartition(disk, volume, link, programs::kMkfsExt4)) {
    SendStatus(disk, kFormatFailed, true, volume);
    return false;
  }
  ipc::ProgramRun mkfs =
      ipc::RunProgram({programs::kMkfsExt4, "-F", "-L", label, link, "-q"}, ipc::kRunTool,
                      kLogFailure, "Failed to execute '%s -F -L %s %s -q'. Error code: %d",
                      programs::kMkfsExt4, label.c_str(), link.c_str());
  if (!mkfs.started) return false;
  if (mkfs.status != 0) {
    Log(kLogSerious, "Error formatting filesystem on %s: '%s' (%d)", resolved.c_str(),
        mkfs.output.c_str(), mkfs.status);
    SendStatus(disk, kFormatFailed, true, volume);
    return false;
  }
  Log(kLogProgress, "Filesystem created successfully on %s", resolved.c_str());
  return true;
}

bool MountVolume(Disk& disk, CSystemConfig& config, int32_t volume) {
  // A volume mounted for a share is no LUN: a target under its names goes
  // (a stale one too) before the exposure check.
  if (!LeaveOnly(disk, config, volume, kKeepVolumeMount | kKeepExport | kKeepShare,
                 "mounting it for a share")) {
    return false;
  }
  if (!ShareMountAllowed(disk, config, volume)) return false;
  auto found = disk.volumes.find(volume);
  if (found == disk.volumes.end() || volume == 0) {
    Log(kLogFailure, "Cannot mount filesystem on disk '%s': have no info about volume id (%d)",
        disk.device.c_str(), volume);
    SendStatus(disk, kNotMounted, true, volume);
    return false;
  }
  Volume& target = found->second;
  std::string mountPath = VolumeMountPath(disk.slot, volume);
  const std::string link = PartitionLink(disk.slot, volume);
  if (ResolveSystemPath(link).empty()) {
    Log(kLogFailure,
        "Cannot mount filesystem on disk '%s': %s does not lead to a partition (no disk in slot "
        "%d?)",
        disk.device.c_str(), link.c_str(), disk.slot);
    SendStatus(disk, kNotMounted, true, volume);
    return false;
  }

  // Lines naming the partition by its kernel device give way to the label
  // line. What counts is the fstab line's device: the mount table shows the
  // kernel device for a mount by label, and for the bind mount of an export
  // too, and those lines stay. A line at the volume's own mount point is
  // replaced in its place when the label line is written below.
  std::vector<Mount> mounts = config.mounts;
  for (Mount& mount : mounts) {
    const std::string& lineDevice = mount.fstabDevice.empty() ? mount.device : mount.fstabDevice;
    if (mount.fstabEntry && SamePath(lineDevice, target.device) &&
        !SamePath(mount.mountPath, mountPath)) {
      mount.state = kDeleted;
    }
  }
  config.WriteFstab(mounts);
  config.RefreshSystemState();

  bool formatted = false;
  if (!IsLabelledExt4(target.fsType, target.label)) {
    bool probed = false;
    if (ProbeForLabelledExt4(target, link, probed)) {
      Log(kLogProgress, "%s already carries the ext4 filesystem '%s', it is not formatted again",
          link.c_str(), target.label.c_str());
    } else if (!probed) {
      Log(kLogFailure, "Not formatting %s: its content could not be probed", link.c_str());
    } else if (FormatVolume(disk, volume)) {
      formatted = true;
      RefreshDisk(disk, config);
      // lsblk may again answer before udev has seen the new filesystem.
      if (target.label.empty()) ProbeForLabelledExt4(target, link, probed);
    }
  }

  // A filesystem that was in use before is checked before it is mounted
  // again (never while it is mounted anywhere); one just made needs none.
  if (!formatted && target.fsType.find("ext") != std::string::npos &&
      !PartitionIsMounted(ResolveSystemPath(link)) && !CheckBeforeMount(disk, volume)) {
    SendStatus(disk, kNotMounted, true, volume);
    return false;
  }

  std::string type = target.fsType.empty() ? "ext4" : target.fsType;
  std::string device = target.label.empty() ? target.device : "LABEL=" + target.label;
  int32_t code = 0;
  return MountEntry(disk, device, mountPath, type, kVolumeMountOptions, config, volume, code,
                    false);
}

bool MountEntry(Disk& disk, const std::string& device, const std::string& mountPath,
                const std::string& type, const char* options, CSystemConfig& config, int32_t volume,
                int32_t& code, bool isShare) {
  Mount wanted;
  wanted.device = device;
  wanted.mountPath = mountPath;
  wanted.type = type;
  wanted.options = options;
  wanted.frequency = 0;
  // The boot checks a volume's filesystem (e2fsck -p, through systemd-fsck)
  // before it mounts it; a bind mount has nothing to check.
  wanted.passno = isShare ? 0 : kVolumeCheckPass;
  wanted.state = kNew;
  wanted.fstabEntry = true;
  wanted.fstabOptions = options;
  const char* kind = isShare ? "share" : "filesystem";

  // What counts is the partition the slot's link names now: a mount left
  // from a disk that has gone, or from another device, is no mount of it.
  const std::string partition = ResolveSystemPath(PartitionLink(disk.slot, volume));
  if (partition.empty()) {
    Log(kLogFailure,
        "Error mounting %s '%s' on '%s' - %s does not lead to a partition: no disk in slot %d?",
        kind, mountPath.c_str(), device.c_str(), PartitionLink(disk.slot, volume).c_str(),
        disk.slot);
    code = kNotMounted;
    if (!isShare) SendStatus(disk, code, true, volume);
    return false;
  }
  const std::string mountedFrom = MountSourceAt(mountPath);
  const bool mountedRight = SourceIsPartition(mountedFrom, partition);
  if (config.HasFstabEntry(wanted) && mountedRight) {
    if (isShare) return false;
    if (!WritableForRequest(disk, volume, mountPath, partition)) {
      code = kNotMounted;
      SendStatus(disk, code, true, volume);
      return false;
    }
    Log(kLogProgress, "Filesystem already mounted with the label '%s", device.c_str());
    code = 0;
    SendStatus(disk, code, true, volume);
    return true;
  }
  if (!mountedFrom.empty() && !mountedRight) {
    Log(kLogFailure, "%s '%s' is mounted from %s, not from %s: unmounting it",
        isShare ? "Share" : "Filesystem", mountPath.c_str(), mountedFrom.c_str(),
        partition.c_str());
    if (!Unmount(mountPath, 1, false)) {
      Log(kLogFailure, "Error mounting %s '%s' on '%s' - %s stays mounted there", kind,
          mountPath.c_str(), device.c_str(), mountedFrom.c_str());
      code = kNotMounted;
      if (!isShare) SendStatus(disk, code, true, volume);
      return false;
    }
  }

  code = kNotMounted;
  std::vector<Mount> mounts = config.mounts;
  mounts.push_back(wanted);
  if (!config.WriteFstab(mounts)) {
    if (isShare) return false;
    Log(kLogFailure, "Failed to update fstab while mounting '%s' on '%s'", mountPath.c_str(),
        device.c_str());
    code = kFstabNotWritten;
    SendStatus(disk, code, true, volume);
    return false;
  }

  bool mounted = false;
  if (CreateMountDirectory(mountPath)) {
    // The mount point itself is given once the share's filesystem is mounted
    // on it: the directory beneath stays root's and immutable.
    if (isShare) ChangeOwner(device, config.ownerName);
    std::string output;
    if (RunMountScript(kMountMount, mountPath, std::string(), output) != 0) {
      Log(kLogFailure, "Error mounting %s '%s' on '%s' - %s", kind, mountPath.c_str(),
          device.c_str(), output.c_str());
    } else if (!SourceIsPartition(MountSourceAt(mountPath), partition)) {
      // The script's word is not enough: the mount table must show it.
      std::string shown = MountSourceAt(mountPath);
      Log(kLogFailure, "Error mounting %s '%s' on '%s' - the mount table shows %s there, not %s",
          kind, mountPath.c_str(), device.c_str(), shown.empty() ? "nothing" : shown.c_str(),
          partition.c_str());
    } else if (!isShare && !WritableForRequest(disk, volume, mountPath, partition)) {
      // Mounted, but the kernel would not have it writable.
    } else {
      mounted = true;
      if (isShare && !ModuleRunsAsRoot()) {
        ChangeOwner(device, config.ownerName);
        ChangeOwner(mountPath, config.ownerName);
      }
    }
  }
  // The model follows the fstab just written and the mount just made before
  // anything decides on it again.
  config.RefreshMounts();
  bool result = false;
  if (mounted) {
    result = RefreshDisk(disk, config);
    code = 0;
    Log(kLogProgress, "%s '%s' mounted successfully on '%s'", isShare ? "Share" : "Filesystem",
        mountPath.c_str(), device.c_str());
  }
  if (isShare) return result;
  SendStatus(disk, code, true, volume);
  return result;
}

}  // namespace nk
