/*
 * Turns the text of a mount point, export, share, target or partition link back into the slot and
 * volume it was made for. One parser does the matching, and the readers give it their own prefix,
 * separator and choice of whether more text may follow. Mount and export paths go through PathKey
 * first and share names are lower-cased, while targets and links are matched as given. The scope
 * questions run a reader and then ask the scope about the numbers it found.
 */
#include "operations/module_names.h"

#include <cctype>
#include <climits>

#include "sysconfig/same_path.h"

namespace nk {
namespace {

// A decimal number at position (leading zeros too: "disk03" is read as the
// name of slot 3, as every reader of the names has read it), within int32_t.
// Moves position past it.
bool ReadNumber(const std::string& text, size_t& position, int32_t& number) {
  size_t start = position;
  int64_t value = 0;
  while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
    value = value * 10 + (text[position] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the number is;
    // "2147483648" is refused here.
    if (value > INT32_MAX) return false;
    ++position;
  }
  if (position == start) return false;
  number = static_cast<int32_t>(value);
  return true;
}

// prefix, slot, separator, volume, then the end of the text (or anything when
// rest is allowed).
bool ReadMadeName(const std::string& text, const char* prefix, const char* separator, bool rest,
                  NamedVolume& name) {
  const std::string head = prefix;
  const std::string middle = separator;
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t position = head.size();
  // Gathered in a local, so the caller's name stays as it was when a later part does not match, as
  // in "disk3.x".
  NamedVolume read;
  if (!ReadNumber(text, position, read.slot)) return false;
  if (text.compare(position, middle.size(), middle) != 0) return false;
  position += middle.size();
  if (!ReadNumber(text, position, read.volume)) return false;
  // ReadNumber takes all the digits there are, so even with rest allowed "vol12" is volume 12, not
  // volume 1 followed by "2".
  if (!rest && position != text.size()) return false;
  name = read;
  return true;
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool ReadVolumeMountPath(const std::string& path, NamedVolume& name) {
  return ReadMadeName(PathKey(path), "/mnt/zorv/", ".", false, name);
}

bool ReadNfsDirectory(const std::string& path, NamedVolume& name) {
  return ReadMadeName(PathKey(path), "/nfs", ".", false, name);
}

bool ReadModuleMountPoint(const std::string& path, NamedVolume& name) {
  return ReadVolumeMountPath(path, name) || ReadNfsDirectory(path, name);
}

bool ReadPathAtModuleMountPoint(const std::string& path, NamedVolume& name,
                                std::string* mountPoint) {
  // The path itself, or its first components: below /mnt/zorv/ or the
  // export directory.
  const std::string key = PathKey(path);
  // 10 is the length of "/mnt/zorv/"; otherwise the search starts after the leading slash.
  // "/mnt/zorv/3.1/a/b" is cut to "/mnt/zorv/3.1" and "/nfs3.1/a" to "/nfs3.1".
  size_t start = key.compare(0, 10, "/mnt/zorv/") == 0 ? 10 : 1;
  size_t slash = key.find('/', start);
  const std::string top = slash == std::string::npos ? key : key.substr(0, slash);
  if (!ReadModuleMountPoint(top, name)) return false;
  if (mountPoint != nullptr) *mountPoint = top;
  return true;
}

bool ReadShareName(const std::string& section, NamedVolume& name) {
  return ReadMadeName(LowerCase(section), "disk", ".", false, name);
}

bool ReadTargetName(const std::string& iqn, NamedVolume& name) {
  return ReadMadeName(iqn, "iqn.vozizoduvivod:disk", ".vol", true, name);
}

bool ReadPartitionLink(const std::string& path, NamedVolume& name) {
  return ReadMadeName(path, "/dev/disk/by-slot/", "-part", false, name);
}

namespace {

template <typename Reader>
bool InScope(Reader read, const std::string& text, const NameScope& scope) {
  NamedVolume name;
  return read(text, name) && scope.Covers(name);
}

// A function pointer does not carry default arguments, so InScope could not call the
// three-parameter reader with two; this gives it the two-parameter form.
bool AtMountPoint(const std::string& path, NamedVolume& name) {
  return ReadPathAtModuleMountPoint(path, name);
}

}  // namespace

bool MountPointInScope(const std::string& path, const NameScope& scope) {
  return InScope(ReadModuleMountPoint, path, scope);
}

bool PathAtMountPointInScope(const std::string& path, const NameScope& scope) {
  return InScope(AtMountPoint, path, scope);
}

bool NfsDirectoryInScope(const std::string& path, const NameScope& scope) {
  return InScope(ReadNfsDirectory, path, scope);
}

bool ShareInScope(const std::string& section, const NameScope& scope) {
  return InScope(ReadShareName, section, scope);
}

bool TargetInScope(const std::string& iqn, const NameScope& scope) {
  return InScope(ReadTargetName, iqn, scope);
}

bool PartitionLinkInScope(const std::string& path, const NameScope& scope) {
  return InScope(ReadPartitionLink, path, scope);
}

}  // namespace nk
