/*
 * Hands a directory to the storage owner through the mount script, then checks owner and mode with
 * a separate stat, so the script's exit code of 0 alone is not success.
 */
#include "operations/share_owner.h"

#include "host/log.h"
#include "ipc/commands.h"

namespace nk {
namespace {

constexpr uint32_t kOwnerAccess = 0700;

}  // namespace

bool EnsureShareOwner(const std::string& path, const CSystemConfig& config) {
  std::string output;
  if (RunMountScript(kMountChangeOwner, path, config.ownerName, output) != 0) {
    Log(kLogFailure, "Failed to change owner of mount point %s - %s", path.c_str(), output.c_str());
    return false;
  }
  PathStatus status;
  if (!StatPath(path, status)) {
    Log(kLogFailure, "Cannot read the owner of %s back after changing it", path.c_str());
    return false;
  }
  // Only the owner's bits count: mode 0750 masked with 0700 leaves 0700 and passes, 0550 leaves
  // 0500 and fails.
  if (status.uid != config.ownerUid || status.gid != config.ownerGid ||
      (status.mode & kOwnerAccess) != kOwnerAccess) {
    Log(kLogFailure,
        "%s is owned by %u:%u with mode %o after the change, not by %s (%u:%u) with full access",
        path.c_str(), status.uid, status.gid, status.mode, config.ownerName.c_str(),
        config.ownerUid, config.ownerGid);
    return false;
  }
  return true;
}

}  // namespace nk
