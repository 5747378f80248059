// Joins a disk's volumes with the Samba shares, NFS exports and iSCSI targets
// that publish them.
#ifndef NK_OPERATIONS_VOLUME_JOINS_H
#define NK_OPERATIONS_VOLUME_JOINS_H

#include "operations/disk.h"
#include "sysconfig/system_config.h"

namespace nk {

// A share belongs to a volume when its path is the mount point of the
// volume's device; the last such share in file order wins.
void MatchSambaShares(Disk& disk, const CSystemConfig& config);

// An export belongs to a volume when its path is the mount point of the
// volume's device; the first one in path order wins.
void MatchNfsExports(Disk& disk, const CSystemConfig& config);

// A target belongs to a volume when its backing store resolves to the
// volume's device, or when its name was made for the volume; a target of the
// second kind lost its backing store and gets the volume's partition link back
// (the targets configuration is then rewritten and applied).
void MatchIscsiTargets(Disk& disk, CSystemConfig& config);

}  // namespace nk

#endif
