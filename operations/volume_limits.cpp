/*
 * Turns a byte count into the figures that partitioning relies on: CreatePartitions rejects a
 * count outside minVolumes and maxVolumes, so the zeros set for a size of 0 block it altogether.
 */
#include "operations/volume_limits.h"

#include "host/log.h"

namespace nk {
namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
// Largest partition a volume may have: 3 TiB.
constexpr uint64_t kMaxVolumeBytes = uint64_t(3) << 40;
// On a 32-bit system a volume holds at most 16 TiB.
constexpr uint64_t k32BitVolumeBytes = uint64_t(1) << 44;

}  // namespace

uint32_t BytesToGiB(uint64_t bytes) {
  uint64_t quotient = bytes / kGiB;
  if (bytes % kGiB >= kGiB / 2) ++quotient;
  return static_cast<uint32_t>(quotient);
}

bool ComputeVolumeLimits(Disk& disk, uint64_t sizeBytes, bool is64Bit) {
  if (sizeBytes == 0) {
    Log(kLogSerious, "Cannot calculate min and max number of partitions, zero size");
    disk.sizeGiB = 0;
    disk.minVolumes = 0;
    disk.maxVolumes = 0;
    return false;
  }
  uint32_t sizeGiB = BytesToGiB(sizeBytes);
  // Rounds down: 8 TiB gives 2, and the first branch keeps a disk below 3 TiB from getting 0.
  uint32_t maxVolumes =
      sizeBytes <= kMaxVolumeBytes ? 1 : static_cast<uint32_t>(sizeBytes / kMaxVolumeBytes);
  uint32_t minVolumes = 1;
  if (!is64Bit) {
    uint64_t needed = sizeBytes / k32BitVolumeBytes;
    // Rounds up, so 20 TiB needs 2 volumes on a 32-bit system.
    if (sizeBytes % k32BitVolumeBytes != 0) ++needed;
    minVolumes = static_cast<uint32_t>(needed);
  }
  bool changed =
      sizeGiB != disk.sizeGiB || minVolumes != disk.minVolumes || maxVolumes != disk.maxVolumes;
  disk.sizeGiB = sizeGiB;
  disk.minVolumes = minVolumes;
  disk.maxVolumes = maxVolumes;
  return changed;
}

}  // namespace nk
