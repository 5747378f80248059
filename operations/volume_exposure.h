// A volume is published one way at a time. A partition that is mounted or
// that a Samba share or an NFS export holds is not served as an iSCSI LUN, and
// one that an iSCSI target serves is not mounted for a share: either would
// let two parties write one filesystem.
#ifndef NK_OPERATIONS_VOLUME_EXPOSURE_H
#define NK_OPERATIONS_VOLUME_EXPOSURE_H

#include <cstdint>
#include <string>

#include "operations/disk.h"
#include "sysconfig/system_config.h"

namespace nk {

// Empty when the volume may become an iSCSI LUN; otherwise why not: the
// partition (or a bind mount of it) is in the mount table, or a Samba share
// or an NFS export of the model points at or below the volume's mount path or
// NFS directory.
std::string IscsiExposureConflict(const Disk& disk, const CSystemConfig& config, int32_t volume);

// Empty when the volume may be mounted for a share; otherwise why not: a
// target the daemon serves (the model's targets), or one of the targets
// configuration (/etc/tgt/targets.conf and the files its include lines
// name), has a backing store that resolves to the partition.
std::string ShareExposureConflict(const Disk& disk, const CSystemConfig& config, int32_t volume);

// The checks as the operations make them: false after a level-50 log line
// that says why and the volume's final status (-13 for the iSCSI publish,
// -10 for the mount).
bool IscsiPublishAllowed(const Disk& disk, const CSystemConfig& config, int32_t volume);
bool ShareMountAllowed(const Disk& disk, const CSystemConfig& config, int32_t volume);

}  // namespace nk

#endif
