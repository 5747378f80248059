// Checks that the kernel's partition device nodes of a disk are sane.
#ifndef NK_OPERATIONS_PARTITION_NODES_H
#define NK_OPERATIONS_PARTITION_NODES_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "operations/disk.h"

namespace nk {

// The text with every regular-expression character escaped, so that it
// matches itself only.
std::string EscapeForPattern(const std::string& text);

// The entries of /dev, listed once (on the first check) for the checks of
// every disk in one refresh.
class CDeviceNodes {
 public:
  // False when an entry of /dev named after the disk followed by a
  // partition number (/dev/sdb1, /dev/sdb12) is not a block device; true
  // otherwise, also when /dev cannot be listed.
  bool Validate(const Disk& disk);

 private:
  void List();

  bool listed_ = false;
  std::vector<std::string> names_;  // in the order /dev lists them
  // (name, position in names_), sorted by name: the entries that begin
  // with a disk's name lie side by side.
  std::vector<std::pair<std::string, size_t>> sorted_;
  std::string error_;  // why the listing stopped early; empty when it did not
};

// The same check with a listing of /dev of its own.
bool ValidatePartitionNodes(const Disk& disk);

}  // namespace nk

#endif
