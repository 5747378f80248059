#include "operations/mount_points.h"

#include <boost/filesystem.hpp>

#include "host/system_paths.h"

namespace nk {

bool HasMountWithin(const CSystemConfig& config, const std::string& path) {
  for (const Mount& mount : config.mounts) {
    if (path.find(mount.mountPath) != std::string::npos) return true;
  }
  return false;
}

void RemoveEmptyDirectory(const std::string& path) {
  namespace fs = boost::filesystem;
  if (path.empty()) return;
  boost::system::error_code error;
  fs::path local(SystemPath(path));
  if (!fs::is_directory(local, error) || !fs::is_empty(local, error) || error) return;
  fs::remove(local, error);
}

}  // namespace nk
