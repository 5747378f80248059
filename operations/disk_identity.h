// What tells a disk from another one put in the same slot, and the kernel's
// word on whether a disk still works.
#ifndef NK_OPERATIONS_DISK_IDENTITY_H
#define NK_OPERATIONS_DISK_IDENTITY_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "operations/disk.h"

namespace nk {

struct DiskIdentity {
  std::string serial;  // the kernel's id of the disk; empty when it has none
  // The UUID of each volume's filesystem (empty: none), by volume number.
  std::map<int32_t, std::string> filesystems;
  // Volumes served as iSCSI LUNs: their content is the initiator's, which
  // may format them anew at any time, so their UUIDs tell nothing.
  std::set<int32_t> raw;

  bool operator==(const DiskIdentity& other) const {
    return serial == other.serial && filesystems == other.filesystems && raw == other.raw;
  }
  bool operator!=(const DiskIdentity& other) const { return !(*this == other); }
};

// The serial the kernel gives the disk (/sys/block/NAME/device/wwid,
// /sys/block/NAME/serial or /sys/block/NAME/device/serial, the first there);
// empty when none is.
std::string ReadDiskSerial(const std::string& device);

// The disk's serial and the filesystem UUIDs of its volumes as the last
// inventory read them; the volumes published as iSCSI LUNs are raw.
DiskIdentity ReadDiskIdentity(const Disk& disk);

// True when both name a volume of the same number.
bool SharesVolumes(const DiskIdentity& before, const DiskIdentity& now);

// True when both serials are known and differ: another disk, whatever else.
bool SerialsDiffer(const DiskIdentity& before, const DiskIdentity& now);

// The same disk: the serials do not differ (where both are known), the
// filesystem of no volume both name differs (unless it is raw in one), and
// they name a volume in common, or neither names any. A volume one of them
// lacks (a partition link udev has not made yet), and a volume that had no
// filesystem before (one made on it since, perhaps by a run cut short), tell
// nothing. A disk partitioned or formatted elsewhere counts as another one,
// whatever its serial.
bool SameDisk(const DiskIdentity& before, const DiskIdentity& now);

// The state the kernel gives the disk's device (/sys/block/NAME/device/state:
// "running", "offline", ...); empty when it gives none.
std::string ReadDeviceState(const std::string& device);

}  // namespace nk

#endif
