/*
 * Checks that a disk's partition entries in /dev are block devices. The first check on an object
 * lists /dev and builds a sorted index, and later checks reuse both, so entries that appear
 * afterwards are not noticed. The type of each matching entry is still looked up at the time of
 * the check.
 */
#include "operations/partition_nodes.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstring>

#include "host/log.h"
#include "host/system_paths.h"

namespace nk {
namespace {

constexpr char kDev[] = "/dev/";

bool AllDigits(const std::string& text, size_t from) {
  // No digits is a no, which keeps the disk's own entry "sdb" from counting as a partition.
  if (from >= text.size()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::string EscapeForPattern(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // strchr also finds the terminating null of its list, so a null character has to be ruled out
    // first.
    if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void CDeviceNodes::List() {
  namespace fs = boost::filesystem;
  // Set before the listing starts, so one that fails is not tried again; its error stays for each
  // Validate to log.
  listed_ = true;
  boost::system::error_code error;
  fs::directory_iterator entry(SystemPath("/dev"), error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    names_.push_back(entry->path().filename().string());
  }
  if (error) error_ = error.message();
  sorted_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) sorted_.emplace_back(names_[i], i);
  std::sort(sorted_.begin(), sorted_.end());
}

// The entries checked are those whose path is the disk's device path
// followed by one or more digits, taken as literal text.
bool CDeviceNodes::Validate(const Disk& disk) {
  namespace fs = boost::filesystem;
  if (!listed_) List();
  const std::string& device = disk.device;
  std::vector<size_t> partitions;
  if (device.compare(0, std::strlen(kDev), kDev) == 0) {
    const std::string stem = device.substr(std::strlen(kDev));
    // Position 0 sorts before any other, so the search lands on the first name not below the stem.
    // For "sdb" the loop takes "sdb1" and "sdb12", passes over "sdb" and "sdba", and ends at
    // "sdc".
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(stem, size_t(0)));
    for (; it != sorted_.end() && it->first.compare(0, stem.size(), stem) == 0; ++it) {
      if (AllDigits(it->first, stem.size())) partitions.push_back(it->second);
    }
    // Back to the order of the listing, so the bad entry reported is the first one /dev listed.
    std::sort(partitions.begin(), partitions.end());
  }
  for (size_t position : partitions) {
    const std::string path = kDev + names_[position];
    boost::system::error_code statusError;
    if (fs::status(SystemPath(path), statusError).type() != fs::block_file) {
      Log(kLogFailure,
          "Validating partitions on  %s: found %s, which is not a block device. Please reboot to "
          "get it fixed.",
          device.c_str(), path.c_str());
      return false;
    }
  }
  if (!error_.empty()) {
    Log(kLogFailure, "Error {%s} while iterating through /dev to validate %s.", error_.c_str(),
        device.c_str());
  }
  return true;
}

bool ValidatePartitionNodes(const Disk& disk) {
  return CDeviceNodes().Validate(disk);
}

}  // namespace nk
