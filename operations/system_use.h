// What the system itself uses of the block devices, apart from the module's
// own mounts: mounted filesystems (/boot, /var, /srv, ...), active swap,
// members of md arrays and devices that something is stacked on (LVM,
// device-mapper, md). A slot disk the system uses is never offered for
// storage: repartitioning it would destroy the system's data.
#ifndef NK_OPERATIONS_SYSTEM_USE_H
#define NK_OPERATIONS_SYSTEM_USE_H

#include <string>
#include <utility>
#include <vector>

namespace nk {

// One use: the whole disk it lies on (the device itself when the kernel's
// tree cannot be followed) and what uses it, as the log names it.
struct SystemUse {
  std::string disk;
  std::string use;
};

// The devices and files of /proc/swaps (blanks decoded), in file order.
std::vector<std::string> ParseSwaps(const std::string& text);

// The arrays of /proc/mdstat with the kernel names of their members.
using MdArray = std::pair<std::string, std::vector<std::string>>;
std::vector<MdArray> ParseMdstat(const std::string& text);

// True for a mount point the module makes: /mnt/zorv/S.V or /nfsS.V.
bool IsModuleMountPoint(const std::string& path);

// Reads the mount table, /proc/swaps, /proc/mdstat and the holders of every
// block device (/sys/class/block/*/holders): every use, in that order.
std::vector<SystemUse> ReadSystemUse();

// The first use of the whole disk at device (or of a partition of it, when
// the tree could not be followed); empty when the system does not use it.
std::string SystemUseOf(const std::vector<SystemUse>& uses, const std::string& device);

}  // namespace nk

#endif
