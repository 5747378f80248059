// Brings one slot disk's inventory up to date: sizes and limits from lsblk,
// each volume's filesystem, and how each volume is published.
#ifndef NK_OPERATIONS_INVENTORY_H
#define NK_OPERATIONS_INVENTORY_H

#include "operations/disk.h"
#include "sysconfig/system_config.h"

namespace nk {

// False only when lsblk gave no rows (the disk then reports -2). Sets the
// disk's state to Changed when its size, limits or any volume's publication
// changed, otherwise to Unchanged. Never adds or removes volumes.
bool RefreshDisk(Disk& disk, CSystemConfig& config);

}  // namespace nk

#endif
