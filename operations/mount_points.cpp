#include "operations/mount_points.h"

#include <boost/filesystem.hpp>

#include "host/system_paths.h"
#include "ipc/commands.h"

namespace nk {

bool IsMountPoint(const std::string& path) {
  std::string output;
  return RunMountScript(kMountQuery, path, std::string(), output) == 0;
}

void RemoveEmptyDirectory(const std::string& path) {
  namespace fs = boost::filesystem;
  if (path.empty()) return;
  boost::system::error_code error;
  fs::path local(SystemPath(path));
  if (!fs::is_directory(local, error) || !fs::is_empty(local, error) || error) return;
  // An unmounted mount point of the module is immutable: the mount script
  // clears that to remove it.
  std::string output;
  RunMountScript(kMountRemove, path, std::string(), output);
}

}  // namespace nk
