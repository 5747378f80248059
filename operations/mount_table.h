// The kernel's mount table as the module reads it itself (/proc/mounts):
// what is mounted where right now, and from which device.
#ifndef NK_OPERATIONS_MOUNT_TABLE_H
#define NK_OPERATIONS_MOUNT_TABLE_H

#include <string>
#include <vector>

namespace nk {

struct TableMount {
  std::string source;   // first field: the device, or the bind mount's device
  std::string path;     // mount point
  std::string options;  // mount options as the kernel shows them ("rw,relatime,...")
};

// Every line of the mount table in its order; empty when it cannot be read.
std::vector<TableMount> ReadMountTable();

// The source of what is mounted at path now (the last mount there, the one
// that shows); empty when path is no mount point.
std::string MountSourceAt(const std::string& path);

// True when the options show a read-only mount ("ro" among them).
bool OptionsSayReadOnly(const std::string& options);

// The mount at path now (the last one there) when its source is the
// partition; false when path shows no mount of it.
bool MountOfPartitionAt(const std::string& path, const std::string& partition, TableMount& found);

// True when the mount table shows the partition mounted anywhere.
bool PartitionIsMounted(const std::string& partition);

// True when a mount source names the partition (a kernel device path such as
// /dev/sdd1), directly or through a link.
bool SourceIsPartition(const std::string& source, const std::string& partition);

// True when the source is a device path whose node no longer exists: the
// filesystem of a disk that has gone.
bool SourceIsGone(const std::string& source);

}  // namespace nk

#endif
