// What tells a disk from another one put in the same slot, and the kernel's
// word on whether a disk still works.
#ifndef NK_OPERATIONS_DISK_IDENTITY_H
#define NK_OPERATIONS_DISK_IDENTITY_H

#include <string>
#include <vector>

#include "operations/disk.h"

namespace nk {

struct DiskIdentity {
  std::string serial;                    // the kernel's id of the disk; empty when it has none
  std::vector<std::string> filesystems;  // the UUID of each volume's filesystem, in volume order
  bool known = false;                    // read from a disk that lsblk listed
};

// The serial the kernel gives the disk (/sys/block/NAME/device/wwid,
// /sys/block/NAME/serial or /sys/block/NAME/device/serial, the first there);
// empty when none is.
std::string ReadDiskSerial(const std::string& device);

// The disk's serial and the filesystem UUIDs of its volumes as the last
// inventory read them.
DiskIdentity ReadDiskIdentity(const Disk& disk);

// The same disk: neither the serials (where both are known) nor the
// filesystems differ. A disk partitioned or formatted elsewhere counts as
// another one, whatever its serial.
bool SameDisk(const DiskIdentity& before, const DiskIdentity& now);

// The state the kernel gives the disk's device (/sys/block/NAME/device/state:
// "running", "offline", ...); empty when it gives none.
std::string ReadDeviceState(const std::string& device);

}  // namespace nk

#endif
