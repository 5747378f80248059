// The kernel's tree of block devices (/sys/class/block): the whole disks a
// device lies on, through partitions and stacked devices (device-mapper,
// LVM, md), and the devices stacked on a device.
#ifndef NK_OPERATIONS_BLOCK_TREE_H
#define NK_OPERATIONS_BLOCK_TREE_H

#include <string>
#include <vector>

namespace nk {

// Every whole disk (device path, such as /dev/sda) that the block device at
// path lies on; empty when path is not a block device whose tree can be
// followed.
std::vector<std::string> WholeDisksOf(const std::string& path);

// The same for a kernel block-device name (sda1, dm-0, md127p1).
std::vector<std::string> WholeDisksOfName(const std::string& name);

// The kernel names of the block devices the kernel lists, sorted.
std::vector<std::string> BlockDeviceNames();

// The kernel names of the devices stacked on the named device (its
// holders: an md array, a device-mapper or LVM volume), sorted.
std::vector<std::string> HoldersOf(const std::string& name);

// How the device stacked as name calls itself: "dm-0 (vg0-data)" for a
// device-mapper volume, the kernel name otherwise.
std::string StackedDeviceName(const std::string& name);

// True when partition names a partition of the whole disk by the kernel's
// naming: the disk's path followed by its number (/dev/sdb1), or by "p" and
// its number when the disk's name ends in a digit (/dev/nvme0n1p2).
bool IsPartitionOf(const std::string& partition, const std::string& disk);

}  // namespace nk

#endif
