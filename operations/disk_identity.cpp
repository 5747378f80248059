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

std::string BlockName(const std::string& device) {
  return device.substr(device.rfind('/') + 1);
}

}  // namespace

std::string ReadDiskSerial(const std::string& device) {
  const std::string block = "/sys/block/" + BlockName(device);
  for (const char* file : {"/device/wwid", "/serial", "/device/serial"}) {
    std::string serial = ReadSysLine(block + file);
    if (!serial.empty()) return serial;
  }
  return std::string();
}

DiskIdentity ReadDiskIdentity(const Disk& disk) {
  DiskIdentity identity;
  identity.serial = ReadDiskSerial(disk.device);
  for (const auto& item : disk.volumes) identity.filesystems.push_back(item.second.uuid);
  identity.known = true;
  return identity;
}

bool SameDisk(const DiskIdentity& before, const DiskIdentity& now) {
  if (!before.serial.empty() && !now.serial.empty() && before.serial != now.serial) return false;
  return before.filesystems == now.filesystems;
}

std::string ReadDeviceState(const std::string& device) {
  return ReadSysLine("/sys/block/" + BlockName(device) + "/device/state");
}

}  // namespace nk
