#include "operations/block_tree.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <boost/filesystem.hpp>

#include "host/system_paths.h"

namespace nk {
namespace {

constexpr const char kSysBlock[] = "/sys/class/block/";
constexpr int kMaxStackDepth = 16;  // device-mapper stacks are never this deep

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

std::string FirstLine(const std::string& path) {
  std::ifstream file(SystemPath(path));
  std::string line;
  std::getline(file, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

bool AllDigits(const std::string& text, size_t from) {
  if (from >= text.size()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> WholeDisksOfName(const std::string& name) {
  std::vector<std::string> disks;
  if (!CollectWholeDisks(name, 0, disks)) disks.clear();
  return disks;
}

std::vector<std::string> WholeDisksOf(const std::string& path) {
  if (path.empty() || path[0] != '/') return {};
  std::string resolved = ResolveSystemPath(path);
  if (resolved.compare(0, 5, "/dev/") != 0 || resolved.size() <= 5) return {};
  std::string name = resolved.substr(5);
  std::replace(name.begin(), name.end(), '/', '!');
  return WholeDisksOfName(name);
}

std::vector<std::string> BlockDeviceNames() {
  return ListNames(kSysBlock);
}

std::vector<std::string> HoldersOf(const std::string& name) {
  return ListNames(kSysBlock + name + "/holders");
}

std::string StackedDeviceName(const std::string& name) {
  std::string mapped = FirstLine(kSysBlock + name + "/dm/name");
  return mapped.empty() ? name : name + " (" + mapped + ")";
}

bool IsPartitionOf(const std::string& partition, const std::string& disk) {
  if (disk.empty() || partition.size() <= disk.size()) return false;
  if (partition.compare(0, disk.size(), disk) != 0) return false;
  size_t rest = disk.size();
  if (std::isdigit(static_cast<unsigned char>(disk.back()))) {
    if (partition[rest] != 'p') return false;
    ++rest;
  }
  return AllDigits(partition, rest);
}

}  // namespace nk
