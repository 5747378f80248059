// The module reads a few system paths itself (/proc/mounts, /dev,
// /dev/disk/by-slot, /sys/class/block, device links). All of them are resolved
// here, under a root that is "/" in production and a fixture tree in tests.
#ifndef NK_HOST_SYSTEM_PATHS_H
#define NK_HOST_SYSTEM_PATHS_H

#include <string>

namespace nk {

// Where an absolute system path lives on this machine: the root followed by it.
std::string SystemPath(const std::string& absolute);

// realpath of a system path, given and returned as the system sees it (the
// root is stripped again). Empty when it cannot be resolved.
std::string ResolveSystemPath(const std::string& absolute);

// True when stat() succeeds on the system path.
bool SystemPathExists(const std::string& absolute);

// Tests only: point every system read at a fixture tree ("" restores "/").
void SetSystemRootForTests(const std::string& root);

}  // namespace nk

#endif
