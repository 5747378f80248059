// The disks that carry the operating system: found once at start-up from the
// source of the root filesystem, followed through the kernel's block-device
// tree down to whole disks, and kept out of reach of every request.
#include <algorithm>
#include <string>
#include <vector>

#include "host/log.h"
#include "ipc/client.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"
#include "manager/storage_manager.h"
#include "operations/block_tree.h"

namespace nk {
namespace {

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
