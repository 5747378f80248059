// Comparison of mount points and device paths.
#ifndef NK_SYSCONFIG_SAME_PATH_H
#define NK_SYSCONFIG_SAME_PATH_H

#include <string>

namespace nk {

// False when either path is empty; otherwise true when both are equal once
// every trailing "/" and "\" has been removed from each.
bool SamePath(const std::string& a, const std::string& b);

}  // namespace nk

#endif
