// Whether the kernel has stopped writes to a mounted module volume. The mount
// table says so with "ro" (newer kernels add "emergency_ro"). Debian 12's
// kernel, after an error on a filesystem mounted with errors=remount-ro,
// stops every write but keeps "rw" there: the error count it shows for the
// filesystem (/sys/fs/ext4/<device>/errors_count) is then above 0 and the
// superblock records the last error at or after the mount.
#ifndef NK_OPERATIONS_READ_ONLY_STATE_H
#define NK_OPERATIONS_READ_ONLY_STATE_H

#include <cstdint>
#include <string>

#include "operations/filesystem_check.h"
#include "operations/mount_table.h"

namespace nk {

struct ReadOnlyState {
  bool readOnly = false;
  // Read (through the host) when the kernel counts errors; .read is false
  // when it was not read or could not be.
  Superblock superblock;
};

// The judgement from what was read: the mount's options, the kernel's error
// count for the filesystem (-1 where it shows none) and the superblock (null
// when it was not read or could not be). Errors counted while the superblock
// cannot tell when they came count as the kernel's stop: the module mounts its
// volumes checked, and the boot checks them too.
bool JudgeReadOnly(const std::string& options, long errorCount, const Superblock* superblock);

// The kernel's error count for the filesystem on the partition (a kernel
// device path such as /dev/sdd1); -1 where the kernel shows none.
long KernelErrorCount(const std::string& partition);

// Reads and judges the volume's mount of the partition. known: the volume was
// found read-only before, when its superblock was read; errors still counted
// then keep it so without reading it again.
ReadOnlyState ReadReadOnlyState(int32_t slot, int32_t volume, const TableMount& mount,
                                const std::string& partition, bool known);

}  // namespace nk

#endif
