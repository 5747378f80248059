/*
 * Looks through /dev for names made of the disk's device path and a number, and fails at the first
 * one that is not a block device. The path is escaped before it goes into the pattern. An error of
 * the pattern or of the listing is logged and gives true, so only a node seen to be wrong fails
 * the disk.
 */
#include "operations/partition_nodes.h"

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <cstring>

#include "host/log.h"
#include "host/system_paths.h"

namespace nk {

std::string EscapeForPattern(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // strchr also finds the terminating NUL, so without the first test a NUL character would get a
    // backslash.
    if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool ValidatePartitionNodes(const Disk& disk) {
  namespace fs = boost::filesystem;
  boost::regex pattern;
  try {
    pattern.assign(EscapeForPattern(disk.device) + "\\d+", boost::regex::ECMAScript);
  } catch (const boost::regex_error&) {
    Log(kLogFailure, "Regular expression error, cannot validate device %s.", disk.device.c_str());
    return true;
  }

  boost::system::error_code error;
  fs::directory_iterator entry(SystemPath("/dev"), error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::string path = "/dev/" + entry->path().filename().string();
    bool matches = false;
    try {
      matches = boost::regex_match(path, pattern);
    } catch (const std::runtime_error&) {
      Log(kLogFailure, "Regular expression error, cannot validate device %s.", path.c_str());
      return true;
    }
    if (!matches) continue;
    boost::system::error_code statusError;
    // status follows symbolic links, so a link to a block device passes; an entry whose status
    // cannot be read fails.
    if (fs::status(entry->path(), statusError).type() != fs::block_file) {
      Log(kLogFailure,
          "Validating partitions on  %s: found %s, which is not a block device. Please reboot to "
          "get it fixed.",
          disk.device.c_str(), path.c_str());
      return false;
    }
  }
  if (error) {
    Log(kLogFailure, "Error {%s} while iterating through /dev to validate %s.",
        error.message().c_str(), disk.device.c_str());
  }
  return true;
}

}  // namespace nk
