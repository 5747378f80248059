// Reads a partition's filesystem type and label from the partition itself.
// lsblk takes them from udev's database, which is empty for a device udev is
// still processing; the probe reads the superblock directly.
#ifndef NK_OPERATIONS_FILESYSTEM_PROBE_H
#define NK_OPERATIONS_FILESYSTEM_PROBE_H

#include <string>

namespace nk {

struct FilesystemProbe {
  std::string type;   // TYPE, empty when no filesystem was found
  std::string label;  // LABEL, unescaped
  std::string uuid;   // UUID of the filesystem, empty when it has none
};

// Reads blkid's "-o export" listing (KEY=value lines, values escaped with a
// backslash).
FilesystemProbe ParseProbeListing(const std::string& text);

// Probes the partition through the host. True when blkid gave an answer:
// found a filesystem, or found none (exit code 2). False when it could not be
// run or failed otherwise; then nothing is known about the partition.
bool ProbeFilesystem(const std::string& partition, FilesystemProbe& result);

// True for what the module treats as its own filesystem: ext4 with a label.
bool IsLabelledExt4(const std::string& fsType, const std::string& label);

}  // namespace nk

#endif
