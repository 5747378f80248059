/*
 * Reads a disk's serial and state from /sys and decides whether two identities belong to the same
 * disk. ReadDiskIdentity joins the serial with the filesystem UUIDs already held in the Disk
 * record, so that record has to be refreshed first. SameDisk then lets differing serials settle
 * the matter before it compares volumes.
 */
#include "operations/disk_identity.h"

#include <fstream>

#include "host/system_paths.h"

namespace nk {
namespace {

// The first line of a file of /sys without surrounding blanks; empty when it
// cannot be read.
std::string ReadSysLine(const std::string& path) {
  std::ifstream file(SystemPath(path));
  std::string line;
  if (!file || !std::getline(file, line)) return std::string();
  size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  size_t last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

// Without a slash rfind gives npos, and adding 1 wraps to 0, so a bare "sdb" is kept whole.
std::string BlockName(const std::string& device) {
  return device.substr(device.rfind('/') + 1);
}

}  // namespace

std::string ReadDiskSerial(const std::string& device) {
  const std::string block = "/sys/block/" + BlockName(device);
  // The order matters: another one could give the same disk a different serial from the one in an
  // earlier identity.
  for (const char* file : {"/device/wwid", "/serial", "/device/serial"}) {
    std::string serial = ReadSysLine(block + file);
    if (!serial.empty()) return serial;
  }
  return std::string();
}

DiskIdentity ReadDiskIdentity(const Disk& disk) {
  DiskIdentity identity;
  identity.serial = ReadDiskSerial(disk.device);
  for (const auto& item : disk.volumes) {
    identity.filesystems[item.first] = item.second.uuid;
    if (item.second.type == kVolumeIscsi) identity.raw.insert(item.first);
  }
  return identity;
}

bool SharesVolumes(const DiskIdentity& before, const DiskIdentity& now) {
  for (const auto& item : before.filesystems) {
    if (now.filesystems.count(item.first) != 0) return true;
  }
  return false;
}

bool SerialsDiffer(const DiskIdentity& before, const DiskIdentity& now) {
  return !before.serial.empty() && !now.serial.empty() && before.serial != now.serial;
}

bool SameDisk(const DiskIdentity& before, const DiskIdentity& now) {
  if (SerialsDiffer(before, now)) return false;
  for (const auto& item : before.filesystems) {
    auto other = now.filesystems.find(item.first);
    if (other == now.filesystems.end() || item.second.empty()) continue;
    if (before.raw.count(item.first) != 0 || now.raw.count(item.first) != 0) continue;
    // A UUID that was known and is now empty also counts as a difference.
    if (other->second != item.second) return false;
  }
  // Equal serials alone do not suffice: volumes {1} before and none now gives false.
  return SharesVolumes(before, now) || (before.filesystems.empty() && now.filesystems.empty());
}

std::string ReadDeviceState(const std::string& device) {
  return ReadSysLine("/sys/block/" + BlockName(device) + "/device/state");
}

}  // namespace nk
