/*
 * Builds the paths and names of a volume from its slot and volume numbers in plain decimal, so
 * slot 3, volume 2 gives /mnt/zorv/3.2, disk3.2, /nfs3.2 and /dev/disk/by-slot/3-part2; nothing
 * here looks at the system or checks the numbers.
 */
#include "operations/volume_names.h"

namespace nk {
namespace {

std::string SlotDotVolume(int32_t slot, int32_t volume) {
  return std::to_string(slot) + "." + std::to_string(volume);
}

}  // namespace

std::string VolumeMountPath(int32_t slot, int32_t volume) {
  return "/mnt/zorv/" + SlotDotVolume(slot, volume);
}

std::string VolumeName(int32_t slot, int32_t volume) {
  return SlotDotVolume(slot, volume);
}

std::string DiskLink(int32_t slot) {
  return "/dev/disk/by-slot/" + std::to_string(slot);
}

std::string PartitionLink(int32_t slot, int32_t volume) {
  return DiskLink(slot) + "-part" + std::to_string(volume);
}

std::string SambaShareName(int32_t slot, int32_t volume) {
  return "disk" + SlotDotVolume(slot, volume);
}

std::string NfsDirectory(int32_t slot, int32_t volume) {
  return "/nfs" + SlotDotVolume(slot, volume);
}

}  // namespace nk
