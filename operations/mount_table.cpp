/*
 * Answers questions about mounts by reading /proc/mounts afresh on each call, so two calls in a
 * row may see different tables. Lookups by path go through the whole table, because a later line
 * covers an earlier one at the same path.
 */
#include "operations/mount_table.h"

#include <mntent.h>

#include <cstdio>

#include "host/system_paths.h"
#include "sysconfig/same_path.h"

namespace nk {

std::vector<TableMount> ReadMountTable() {
  std::vector<TableMount> table;
  FILE* file = setmntent(SystemPath("/proc/mounts").c_str(), "r");
  if (file == nullptr) return table;
  struct mntent entry;
  char buffer[4096];
  while (getmntent_r(file, &entry, buffer, sizeof buffer) != nullptr) {
    // The entry's fields point into buffer, which the next getmntent_r call overwrites, so they
    // are copied into strings here.
    table.push_back(TableMount{entry.mnt_fsname, entry.mnt_dir, entry.mnt_opts});
  }
  endmntent(file);
  return table;
}

std::string MountSourceAt(const std::string& path) {
  std::string source;
  for (const TableMount& mount : ReadMountTable()) {
    if (SamePath(mount.path, path)) source = mount.source;
  }
  return source;
}

bool OptionsSayReadOnly(const std::string& options) {
  // The added commas make "ro" match as a whole option, first or last too; "errors=remount-ro"
  // does not match.
  return ("," + options + ",").find(",ro,") != std::string::npos;
}

bool MountOfPartitionAt(const std::string& path, const std::string& partition, TableMount& found) {
  bool mounted = false;
  for (const TableMount& mount : ReadMountTable()) {
    if (!SamePath(mount.path, path)) continue;
    // Set anew for each mount at the path, so a later mount from another source turns it back to
    // false. Use found only when the result is true.
    mounted = SourceIsPartition(mount.source, partition);
    if (mounted) found = mount;
  }
  return mounted;
}

bool PartitionIsMounted(const std::string& partition) {
  for (const TableMount& mount : ReadMountTable()) {
    if (SourceIsPartition(mount.source, partition)) return true;
  }
  return false;
}

bool SourceIsPartition(const std::string& source, const std::string& partition) {
  if (source.empty() || partition.empty() || source[0] != '/') return false;
  return SamePath(source, partition) || SamePath(ResolveSystemPath(source), partition);
}

bool SourceIsGone(const std::string& source) {
  return source.compare(0, 5, "/dev/") == 0 && !SystemPathExists(source);
}

}  // namespace nk
