/*
 * Queries, removes and guards mount points by running the mount script with the path as given,
 * while the directory checks made beforehand look at its SystemPath form.
 */
#include "operations/mount_points.h"

#include <boost/filesystem.hpp>

#include "host/system_paths.h"
#include "ipc/commands.h"
#include "operations/module_names.h"
#include "operations/mount_table.h"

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
  // A path that is missing, not a directory, not empty or not readable ends here, before the
  // script is run.
  if (!fs::is_directory(local, error) || !fs::is_empty(local, error) || error) return;
  // An unmounted mount point of the module is immutable: the mount script
  // clears that to remove it.
  std::string output;
  RunMountScript(kMountRemove, path, std::string(), output);
}

void GuardSlotMountPoints(int32_t slot) {
  namespace fs = boost::filesystem;
  const NameScope scope{slot, NameScope::kEveryVolume};
  for (const std::string parent : {"/mnt/zorv/", "/"}) {
    boost::system::error_code error;
    fs::directory_iterator it(fs::path(SystemPath(parent)), error), end;
    for (; !error && it != end; it.increment(error)) {
      const std::string path = parent + it->path().filename().string();
      // The name is tested first, so unrelated entries of "/" cost no read of the mount table.
      // Links need their own test because is_directory follows them.
      if (!MountPointInScope(path, scope) || fs::is_symlink(it->path(), error) ||
          !fs::is_directory(it->path(), error) || !MountSourceAt(path).empty())
        continue;
      std::string output;
      RunMountScript(kMountCreate, path, std::string(), output);
    }
  }
}

}  // namespace nk
