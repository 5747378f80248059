// Inventory records of one slot disk and its partitions.
#ifndef NK_OPERATIONS_DISK_H
#define NK_OPERATIONS_DISK_H

#include <cstdint>
#include <map>
#include <string>

#include "sysconfig/entry_state.h"

namespace nk {

enum VolumeType : int32_t {
  kVolumeUnknown = -1,  // exists only while a refresh runs
  kVolumeNone = 0,
  kVolumeSamba = 1,
  kVolumeIscsi = 2,
  kVolumeNfs = 4,
};

enum OplocksState : uint32_t {
  kOplocksUnset = 0,
  kOplocksEnabled = 1,
  kOplocksDisabled = 2,
};

struct Volume {
  std::string device;          // kernel path of the partition, e.g. /dev/sdb1
  std::string fsType;          // FSTYPE column of lsblk
  std::string label;           // LABEL column of lsblk
  std::string uuid;            // UUID column of lsblk: the filesystem's
  std::string mountPath;       // share directory or NFS bind-mount directory
  std::string location;        // share name, export path or target name
  std::string userName;        // Samba "valid users"
  std::string password;        // Samba: the default share password setting
  std::string allowedAddress;  // NFS hosts joined with ","; iSCSI ACL
  uint32_t sizeGiB = 0;
  VolumeType type = kVolumeUnknown;
  OplocksState oplocks = kOplocksUnset;
  // The publications the last refresh found besides the one type shows
  // (another service serving the volume under its names, a stale entry):
  // "Samba share [disk3.1]", ... joined with ", "; empty when there is none.
  std::string alsoPublished;
};

struct Disk {
  std::string device;  // kernel path of the whole disk, e.g. /dev/sdb
  EntryState state = kNew;
  int32_t slot = 0;
  uint32_t sizeGiB = 0;
  uint32_t minVolumes = 0;
  uint32_t maxVolumes = 0;
  std::map<int32_t, Volume> volumes;  // volume number (1 = first partition)
  uint32_t listedPartitions = 0;      // the "part" rows of the last lsblk listing
};

}  // namespace nk

#endif
