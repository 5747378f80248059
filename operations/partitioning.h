// Splitting a data disk into equal GPT partitions.
#ifndef NK_OPERATIONS_PARTITIONING_H
#define NK_OPERATIONS_PARTITIONING_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "operations/disk.h"

namespace nk {

enum PartedOp : int32_t {
  kPartedMklabel = 0,
  kPartedMkpart = 1,
};

const char* PartedWord(int32_t op);

// Byte addresses of one partition, both inclusive.
using PartitionBounds = std::pair<uint64_t, uint64_t>;

// The boundaries of count equal partitions on a disk of sizeGiB. Every size is
// a multiple of 1 MiB, the first starts at 1 MiB and the last GiB of the disk
// is never used. The plan stops early (and logs why) when a partition reaches
// the last usable address.
std::vector<PartitionBounds> PlanPartitions(uint32_t sizeGiB, int32_t count);

// True when parted ran, whatever its exit code; exitCode is its converted
// status (-1 when it did not run) and output its error then standard output.
// parted is not run unless the slot's link leads to the device now and the
// disk is the one judged to be in the slot.
bool RunParted(const Disk& disk, int32_t op, const std::vector<std::string>& args,
               int32_t& exitCode, std::string& output);

// Wipes every filesystem signature from the volume's partition, through its
// partition link: true when the wipe script ran and exited with 0. Nothing
// runs unless the link leads to a partition of the disk judged in the slot.
bool RemoveFilesystem(const Disk& disk, int32_t volume);

// Writes a new GPT label and count equal partitions; true when all were made.
// Empties disk.volumes once the label is written.
bool CreatePartitions(Disk& disk, int32_t count);

}  // namespace nk

#endif
