// Small helpers the share operations use around mount points.
#ifndef NK_OPERATIONS_MOUNT_POINTS_H
#define NK_OPERATIONS_MOUNT_POINTS_H

#include <cstdint>
#include <string>

#include "sysconfig/system_config.h"

namespace nk {

// True when the path is a mount point right now, as the mount script's query
// answers. The model alone cannot tell: it may predate the mount, and a test
// for some mount point within the path passes for every path below "/".
bool IsMountPoint(const std::string& path);

// Removes the directory when it is empty (through the mount script, which
// accepts only the module's mount points); every error is ignored.
void RemoveEmptyDirectory(const std::string& path);

// The mount points of the slot's volumes that are there with nothing mounted
// on them (those of an older installation, which never made them immutable)
// are made immutable through the mount script's create, so that a share or
// export still pointing at one while the slot's disk is away takes no writes
// onto the root filesystem. One covered by a mount (the dead mount of a
// pulled disk among them) is left as it is; errors are logged by the script.
void GuardSlotMountPoints(int32_t slot);

}  // namespace nk

#endif
