// lsblk's listing of one disk: one row of fields per block device, in the
// column order TYPE, NAME, SIZE, UUID, FSTYPE, LABEL, MOUNTPOINT.
#ifndef NK_OPERATIONS_BLOCK_ROWS_H
#define NK_OPERATIONS_BLOCK_ROWS_H

#include <string>
#include <vector>

#include "operations/disk.h"

namespace nk {

using BlockRow = std::vector<std::string>;

enum BlockColumn : size_t {
  kColumnType = 0,
  kColumnName = 1,
  kColumnSize = 2,
  kColumnUuid = 3,
  kColumnFsType = 4,
  kColumnLabel = 5,
  kColumnMountPoint = 6,
  kBlockColumns = 7,
};

// Splits lsblk's raw output (-r: one blank between columns, an empty value
// printed as nothing) into rows. Only "\x20" is decoded, and only in the
// LABEL and MOUNTPOINT columns of complete rows.
std::vector<BlockRow> ParseBlockRows(const std::string& text);

// Runs lsblk for the disk; no rows on any failure.
std::vector<BlockRow> ReadBlockRows(const Disk& disk);

}  // namespace nk

#endif
