// One fstab line as the module reads it, its fields decoded.
#ifndef NK_SYSCONFIG_FSTAB_ENTRY_H
#define NK_SYSCONFIG_FSTAB_ENTRY_H

#include <cstdint>
#include <string>

namespace nk {

struct FstabEntry {
  std::string device;     // first field: the source
  std::string mountPath;  // second field: the mount point
  std::string type;       // third field
  std::string options;    // fourth field
  int32_t frequency = 0;  // fifth field, when the line has one
  int32_t passno = 0;     // sixth field, when the line has one
  int fieldCount = 0;     // 4 to 6
};

}  // namespace nk

#endif
