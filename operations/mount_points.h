// Small helpers the share operations use around mount points.
#ifndef NK_OPERATIONS_MOUNT_POINTS_H
#define NK_OPERATIONS_MOUNT_POINTS_H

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

}  // namespace nk

#endif
