// ext4 filesystems on volumes, and mounting through fstab lines and the mount
// script (volume mounts under /mnt/zorv/ and the bind mounts of NFS exports).
#ifndef NK_OPERATIONS_FILESYSTEM_H
#define NK_OPERATIONS_FILESYSTEM_H

#include <cstdint>
#include <string>

#include "operations/disk.h"
#include "sysconfig/system_config.h"

namespace nk {

// Mount options of a volume's fstab line and of an export's bind mount.
// "nofail": a dead or pulled data disk must not stop the server from booting.
extern const char kVolumeMountOptions[];
extern const char kBindMountOptions[];
// The fsck pass of a volume's fstab line: the boot checks it after the root.
extern const int32_t kVolumeCheckPass;

// Creates the module's ext4 filesystem, labelled with the mount path, on the
// volume's partition link. True when mkfs.ext4 succeeded.
bool FormatVolume(Disk& disk, int32_t volume);

// Mounts the volume at its mount path by label, formatting it first only when
// neither lsblk nor a probe of the partition finds the module's labelled ext4
// filesystem on it. True when mounted (or the fstab line already existed).
bool MountVolume(Disk& disk, CSystemConfig& config, int32_t volume);

// Adds the fstab line and mounts it. code receives 0, -9 or -10. A volume
// mount (isShare false) also sends its final status; a share's bind mount
// (isShare true) leaves reporting to the caller.
bool MountEntry(Disk& disk, const std::string& device, const std::string& mountPath,
                const std::string& type, const char* options, CSystemConfig& config, int32_t volume,
                int32_t& code, bool isShare);

}  // namespace nk

#endif
