// Comparison of mount points and device paths.
#ifndef NK_SYSCONFIG_SAME_PATH_H
#define NK_SYSCONFIG_SAME_PATH_H

#include <string>

namespace nk {

// False when either path is empty; otherwise true when both are equal once
// every trailing "/" and "\" has been removed from each.
bool SamePath(const std::string& a, const std::string& b);

// The text SamePath compares: the path without its trailing "/" and "\".
// Two non-empty paths are the same path exactly when their keys are equal, so
// the key can index paths; an empty path has no key (it matches nothing).
std::string PathKey(const std::string& path);

}  // namespace nk

#endif
