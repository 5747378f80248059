// A disk's size in GiB and the number of volumes it may be split into.
#ifndef NK_OPERATIONS_VOLUME_LIMITS_H
#define NK_OPERATIONS_VOLUME_LIMITS_H

#include <cstdint>

#include "operations/disk.h"

namespace nk {

// Bytes to GiB, rounded to the nearest GiB, halves up.
uint32_t BytesToGiB(uint64_t bytes);

// Sets sizeGiB, minVolumes and maxVolumes from the disk's size in bytes.
// Returns whether any of them changed (a zero size clears them and reports no
// change).
bool ComputeVolumeLimits(Disk& disk, uint64_t sizeBytes, bool is64Bit);

}  // namespace nk

#endif
