// One mounted filesystem as the mount table shows it, with its fstab line.
#ifndef NK_SYSCONFIG_MOUNT_H
#define NK_SYSCONFIG_MOUNT_H

#include <cstdint>
#include <string>

#include "sysconfig/entry_state.h"

namespace nk {

struct Mount {
  std::string device;     // first field of the mount-table line, or the fstab text wanted
  std::string mountPath;  // mount point
  std::string type;       // filesystem type
  std::string options;    // options as the mount table shows them
  // Dump frequency and fsck pass; taken from the fstab line when it has them.
  int32_t frequency = 0;
  int32_t passno = 0;
  EntryState state = kNew;
  bool fstabEntry = false;  // an fstab line with the same mount point exists (or is wanted)
  // First and fourth field of that fstab line, decoded as the mount table's
  // fields are (a blank, not "\040"); the fstab script encodes them again.
  std::string fstabDevice;
  std::string fstabOptions;
};

}  // namespace nk

#endif
