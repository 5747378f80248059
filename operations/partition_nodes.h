// Checks that the kernel's partition device nodes of a disk are sane.
#ifndef NK_OPERATIONS_PARTITION_NODES_H
#define NK_OPERATIONS_PARTITION_NODES_H

#include <string>

#include "operations/disk.h"

namespace nk {

// The text with every regular-expression character escaped, so that it
// matches itself only.
std::string EscapeForPattern(const std::string& text);

// False when an entry of /dev named after the disk followed by a partition
// number (/dev/sdb1, /dev/sdb12) is not a block device; true otherwise, also
// when /dev cannot be listed.
bool ValidatePartitionNodes(const Disk& disk);

}  // namespace nk

#endif
