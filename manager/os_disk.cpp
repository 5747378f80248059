// The disks that carry the operating system: found once at start-up from the
// source of the root filesystem, followed through the kernel's block-device
// tree down to whole disks, and kept out of reach of every request.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/client.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"
#include "manager/storage_manager.h"

namespace nk {
namespace {

constexpr const char kSysBlock[] = "/sys/class/block/";
constexpr int kMaxStackDepth = 16;  // device-mapper stacks are never this deep

// The root's source as findmnt prints it, on its first line: without the line
// feed and blanks around it, and without a bracketed subvolume (a btrfs root
// prints /dev/sda2[/@]).
std::string RootSource(const std::string& text) {
  std::string source = text.substr(0, text.find('\n'));
  size_t first = source.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  source = source.substr(first, source.find_last_not_of(" \t\r") - first + 1);
  size_t bracket = source.find('[');
  if (bracket != std::string::npos && source.back() == ']') source.erase(bracket);
  return source;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Names of the entries of a system directory, sorted; empty when it cannot be
// listed.
std::vector<std::string> ListNames(const std::string& directory) {
  std::vector<std::string> names;
  boost::system::error_code error;
  boost::filesystem::directory_iterator it(SystemPath(directory), error), end;
  for (; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The device node of a kernel block-device name (sysfs writes "/" as "!").
std::string DeviceNode(const std::string& name) {
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '!', '/');
  std::string node = "/dev/" + relative;
  std::string resolved = ResolveSystemPath(node);
  return resolved.empty() ? node : resolved;
}

// Adds every whole disk under the block device to disks: a stacked device
// (device-mapper, LVM, md) through its slaves, a partition through the disk
// that holds it. False when some part of the tree cannot be followed.
bool CollectWholeDisks(const std::string& name, int depth, std::vector<std::string>& disks) {
  if (name.empty() || depth > kMaxStackDepth) return false;
  const std::string node = kSysBlock + name;
  if (!SystemPathExists(node)) return false;
  std::vector<std::string> slaves = ListNames(node + "/slaves");
  if (!slaves.empty()) {
    for (const std::string& slave : slaves) {
      if (!CollectWholeDisks(slave, depth + 1, disks)) return false;
    }
    return true;
  }
  if (SystemPathExists(node + "/partition")) {
    // The partition's directory lies inside the directory of its disk.
    std::string parent = ParentOf(ResolveSystemPath(node));
    return CollectWholeDisks(BaseName(parent), depth + 1, disks);
  }
  std::string device = DeviceNode(name);
  if (std::find(disks.begin(), disks.end(), device) == disks.end()) disks.push_back(device);
  return true;
}

// Every whole disk that the root's source lies on; empty when the source is
// not a block device that can be followed (overlay, tmpfs, a network root).
std::vector<std::string> WholeDisksOf(const std::string& source) {
  std::vector<std::string> disks;
  if (source.empty() || source[0] != '/') return disks;
  std::string resolved = ResolveSystemPath(source);
  if (resolved.compare(0, 5, "/dev/") != 0 || resolved.size() <= 5) return disks;
  std::string name = resolved.substr(5);
  std::replace(name.begin(), name.end(), '/', '!');
  if (!CollectWholeDisks(name, 0, disks)) disks.clear();
  return disks;
}

}  // namespace

void StorageManager::FindOsDisk() {
  osDevice.clear();
  osDevices.clear();
  ipc::ProgramRun findmnt =
      ipc::RunProgram({programs::kFindmnt, "-n", "-o", "SOURCE", "/"}, ipc::kRunQuery, kLogSerious,
                      "Failed to execute findmnt, status: %d ");
  if (!findmnt.started) return;
  if (findmnt.status != 0) {
    Log(kLogSerious, "Findmnt returned error: %d - %s", findmnt.status, findmnt.errors.c_str());
    return;
  }
  std::string source = RootSource(findmnt.output);
  if (source.empty()) {
    Log(kLogSerious, "Findmnt returned empty string");
    return;
  }
  std::vector<std::string> found = WholeDisksOf(source);
  if (found.empty()) {
    Log(kLogSerious, "Cannot define OS location.");
    return;
  }
  osDevices = found;
  osDevice = found.front();
  for (const std::string& device : osDevices)
    Log(kLogProgress, "OS is located on %s.", device.c_str());
}

int StorageManager::IsOsDisk(const std::string& device) const {
  if (osDevice.empty()) return kOsDiskUnknown;
  if (device == osDevice) return kIsOsDisk;
  return std::find(osDevices.begin(), osDevices.end(), device) != osDevices.end() ? kIsOsDisk
                                                                                  : kNotOsDisk;
}

}  // namespace nk
