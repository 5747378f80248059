#include "operations/system_use.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "host/system_paths.h"
#include "operations/block_tree.h"
#include "operations/mount_table.h"
#include "sysconfig/same_path.h"

namespace nk {
namespace {

std::string ReadSystemFile(const std::string& path) {
  std::ifstream file(SystemPath(path));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// /proc/swaps writes a blank in a name as \040, as the mount table does.
std::string DecodeBlanks(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field.compare(i, 4, "\\040") == 0) {
      text += ' ';
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

bool IsNumber(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// "S.V" with both numbers decimal.
bool IsSlotDotVolume(const std::string& text) {
  size_t dot = text.find('.');
  return dot != std::string::npos && IsNumber(text, 0, dot) && IsNumber(text, dot + 1, text.size());
}

// Every whole disk under the device path, or the path itself when the
// kernel's tree does not lead further.
std::vector<std::string> DisksUnder(const std::string& path) {
  std::vector<std::string> disks = WholeDisksOf(path);
  if (disks.empty()) {
    std::string resolved = ResolveSystemPath(path);
    disks.push_back(resolved.empty() ? path : resolved);
  }
  return disks;
}

void Add(std::vector<SystemUse>& uses, const std::vector<std::string>& disks,
         const std::string& use) {
  for (const std::string& disk : disks) uses.push_back(SystemUse{disk, use});
}

}  // namespace

std::vector<std::string> ParseSwaps(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {  // "Filename Type Size Used Priority"
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    if (fields >> name) names.push_back(DecodeBlanks(name));
  }
  return names;
}

std::vector<MdArray> ParseMdstat(const std::string& text) {
  std::vector<MdArray> arrays;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "md0 : active raid1 sdb1[1] sdc1[0](F)"; continuation lines start with
    // blanks, and "Personalities :" and "unused devices:" name no array.
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0]))) continue;
    std::istringstream fields(line);
    std::string name, colon;
    if (!(fields >> name >> colon) || colon != ":" || name == "Personalities") continue;
    MdArray array{name, {}};
    std::string field;
    while (fields >> field) {
      size_t bracket = field.find('[');
      if (bracket == std::string::npos || bracket == 0) continue;
      array.second.push_back(field.substr(0, bracket));
    }
    arrays.push_back(array);
  }
  return arrays;
}

bool IsModuleMountPoint(const std::string& path) {
  const std::string key = PathKey(path);
  static const std::string kVolumes = "/mnt/zorv/";
  static const std::string kExports = "/nfs";
  if (key.compare(0, kVolumes.size(), kVolumes) == 0) {
    return IsSlotDotVolume(key.substr(kVolumes.size()));
  }
  return key.compare(0, kExports.size(), kExports) == 0 &&
         IsSlotDotVolume(key.substr(kExports.size()));
}

std::vector<SystemUse> ReadSystemUse() {
  std::vector<SystemUse> uses;
  for (const TableMount& mount : ReadMountTable()) {
    // A source that is no device (proc, tmpfs, a server's export) lies on no
    // disk; one whose node has gone lies on none that is here.
    if (IsModuleMountPoint(mount.path) || mount.source.compare(0, 5, "/dev/") != 0) continue;
    if (!SystemPathExists(mount.source)) continue;
    Add(uses, DisksUnder(mount.source), mount.path + " is mounted from " + mount.source);
  }
  for (const std::string& swap : ParseSwaps(ReadSystemFile("/proc/swaps"))) {
    // A swap file lies on a filesystem the mount table names already.
    if (swap.compare(0, 5, "/dev/") != 0 || !SystemPathExists(swap)) continue;
    Add(uses, DisksUnder(swap), swap + " is active swap");
  }
  for (const MdArray& array : ParseMdstat(ReadSystemFile("/proc/mdstat"))) {
    for (const std::string& member : array.second) {
      std::vector<std::string> disks = WholeDisksOfName(member);
      if (disks.empty()) disks.push_back("/dev/" + member);
      Add(uses, disks, "/dev/" + member + " is a member of the md array " + array.first);
    }
  }
  for (const std::string& name : BlockDeviceNames()) {
    std::vector<std::string> holders = HoldersOf(name);
    if (holders.empty()) continue;
    std::string names;
    for (const std::string& holder : holders) {
      names += (names.empty() ? "" : ", ") + StackedDeviceName(holder);
    }
    std::vector<std::string> disks = WholeDisksOfName(name);
    if (disks.empty()) disks.push_back("/dev/" + name);
    Add(uses, disks, "/dev/" + name + " is held by " + names);
  }
  return uses;
}

std::string SystemUseOf(const std::vector<SystemUse>& uses, const std::string& device) {
  for (const SystemUse& use : uses) {
    if (use.disk == device || IsPartitionOf(use.disk, device)) return use.use;
  }
  return std::string();
}

}  // namespace nk
