// The directory a share or an export serves belongs to the storage owner:
// given on every publication, made durable and read back.
#ifndef NK_OPERATIONS_SHARE_OWNER_H
#define NK_OPERATIONS_SHARE_OWNER_H

#include <string>

#include "sysconfig/system_config.h"

namespace nk {

// Gives the directory to the owner (config.ownerName, ownerUid, ownerGid)
// through the mount script, which also gives the owner full access to it and
// flushes the change to the disk, then reads owner and mode back with the
// stat script. True only when the owner has the directory with read, write
// and search access; otherwise logs why at level 50. A change once made
// counts for nothing: the directory of a power cut's victim may be back to
// root, so every publication gives it again.
bool EnsureShareOwner(const std::string& path, const CSystemConfig& config);

}  // namespace nk

#endif
