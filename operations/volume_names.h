// Names derived from a disk's slot and a volume number.
#ifndef NK_OPERATIONS_VOLUME_NAMES_H
#define NK_OPERATIONS_VOLUME_NAMES_H

#include <cstdint>
#include <string>

namespace nk {

// "/mnt/zorv/<slot>.<volume>"; also the filesystem label.
std::string VolumeMountPath(int32_t slot, int32_t volume);

// "<slot>.<volume>": how the log names a volume.
std::string VolumeName(int32_t slot, int32_t volume);

// "/dev/disk/by-slot/<slot>": the disk in the slot now.
std::string DiskLink(int32_t slot);

// "/dev/disk/by-slot/<slot>-part<volume>".
std::string PartitionLink(int32_t slot, int32_t volume);

// "disk<slot>.<volume>".
std::string SambaShareName(int32_t slot, int32_t volume);

// "/nfs<slot>.<volume>".
std::string NfsDirectory(int32_t slot, int32_t volume);

}  // namespace nk

#endif
