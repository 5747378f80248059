/*
 * Decides whether writes to a mounted volume have stopped. ReadReadOnlyState takes the mount
 * options and the kernel's error count first, and reads the superblock only for a positive count
 * on a volume that still looks writable and was not known read-only; JudgeReadOnly turns these
 * inputs into the answer.
 */
#include "operations/read_only_state.h"

#include <cstdlib>

#include "host/system_paths.h"

namespace nk {

bool JudgeReadOnly(const std::string& options, long errorCount, const Superblock* superblock) {
  // The added commas make the search match a whole option, at either end of the list too:
  // "rw,emergency_ro" is searched as ",rw,emergency_ro,".
  if (OptionsSayReadOnly(options) ||
      ("," + options + ",").find(",emergency_ro,") != std::string::npos) {
    return true;
  }
  if (errorCount <= 0) return false;
  if (superblock == nullptr || !superblock->read) return true;
  return ErrorSinceMount(*superblock);
}

long KernelErrorCount(const std::string& partition) {
  const std::string name = partition.substr(partition.rfind('/') + 1);
  if (name.empty()) return -1;
  const std::string line = ReadSystemLine("/sys/fs/ext4/" + name + "/errors_count");
  if (line.empty()) return -1;
  char* end = nullptr;
  const long count = std::strtol(line.c_str(), &end, 10);
  return *end == '\0' ? count : -1;
}

ReadOnlyState ReadReadOnlyState(int32_t slot, int32_t volume, const TableMount& mount,
                                const std::string& partition, bool known) {
  ReadOnlyState state;
  const long count = KernelErrorCount(partition);
  // The superblock is asked only when the count alone cannot tell.
  if (count <= 0 || known || JudgeReadOnly(mount.options, -1, nullptr)) {
    state.readOnly = JudgeReadOnly(mount.options, count, nullptr);
    return state;
  }
  const bool read = ReadSuperblock(slot, volume, state.superblock);
  state.readOnly = JudgeReadOnly(mount.options, count, read ? &state.superblock : nullptr);
  return state;
}

}  // namespace nk
