// Small helpers the share operations use around mount points.
#ifndef NK_OPERATIONS_MOUNT_POINTS_H
#define NK_OPERATIONS_MOUNT_POINTS_H

#include <string>

#include "sysconfig/system_config.h"

namespace nk {

// True when some mount record's mount point occurs inside the path (the root
// filesystem "/" always does).
bool HasMountWithin(const CSystemConfig& config, const std::string& path);

// Removes the directory when it is empty; every error is ignored.
void RemoveEmptyDirectory(const std::string& path);

}  // namespace nk

#endif
