// What the module published of a disk that has left its slot: once another
// disk stands there, none of it may be served on the device that is gone, and
// none of it belongs to the new disk.
#ifndef NK_OPERATIONS_SLOT_LEFTOVERS_H
#define NK_OPERATIONS_SLOT_LEFTOVERS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sysconfig/system_config.h"

namespace nk {

// Removes the module's publications of the slot's volumes: the iSCSI targets
// made for them or backed by their slot links (from the targets
// configuration and the daemon), the Samba shares disk<slot>.<n>, the NFS
// exports /nfs<slot>.<n>, and every mount at /mnt/zorv/<slot>.<n> or
// /nfs<slot>.<n> whose device has gone, with its fstab line (unmounted
// lazily). Each removal is logged at level 25. False when a
// step failed (logged at level 50); the steps after it still run.
bool ClearSlotPublications(CSystemConfig& config, int32_t slot);

// Marks Deleted, in copies of the model's lists, what ClearSlotPublications
// removes of the slot from the targets configuration, smb.conf and
// /etc/exports: a rewrite made while that removal has not succeeded leaves
// it out.
void WithholdSlotTargets(std::vector<ActiveTarget>& targets, int32_t slot);
void WithholdSlotShares(std::vector<IniSection>& sections, int32_t slot);
void WithholdSlotExports(std::map<std::string, NfsExport>& exports, int32_t slot);

}  // namespace nk

#endif
