// Brings one slot disk's inventory up to date: sizes and limits from lsblk,
// each volume's filesystem, and how each volume is published.
#ifndef NK_OPERATIONS_INVENTORY_H
#define NK_OPERATIONS_INVENTORY_H

#include <functional>

#include "operations/disk.h"
#include "operations/partition_nodes.h"
#include "operations/volume_joins.h"
#include "sysconfig/system_config.h"

namespace nk {

// What the refreshes of every disk in one pass share, each built once on
// first use: the joins' index of the system model and the listing of /dev.
// Valid while the model and /dev do not change under it.
class CInventoryPass {
 public:
  explicit CInventoryPass(const CSystemConfig& config) : joins(config) {}
  CVolumeJoins joins;
  CDeviceNodes nodes;
  // Asked once a disk's rows are read, before its volumes are joined with
  // what is published: false leaves every volume of the disk unpublished in
  // this refresh (what the slot's names publish may be another disk's).
  std::function<bool(Disk& disk)> mayJoin;
};

// False only when lsblk gave no rows (the disk then reports -2). Sets the
// disk's state to Changed when its size, limits or any volume's publication
// changed, otherwise to Unchanged. Never adds or removes volumes.
bool RefreshDisk(Disk& disk, CSystemConfig& config);

// The same within a pass over several disks; config is the pass's model.
bool RefreshDisk(Disk& disk, CSystemConfig& config, CInventoryPass& pass);

}  // namespace nk

#endif
