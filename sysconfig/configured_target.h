// One target of the tgt targets configuration, as tgt-admin reads the file.
#ifndef NK_SYSCONFIG_CONFIGURED_TARGET_H
#define NK_SYSCONFIG_CONFIGURED_TARGET_H

#include <string>
#include <vector>

namespace nk {

struct ConfiguredTarget {
  std::string name;                 // the text of "<target NAME>"
  std::vector<std::string> stores;  // its backing-store and direct-store paths
};

}  // namespace nk

#endif
