// Publishing mounted volumes as Samba shares (archive targets).
#ifndef NK_OPERATIONS_SAMBA_SHARES_H
#define NK_OPERATIONS_SAMBA_SHARES_H

#include <cstdint>

#include "operations/disk.h"
#include "sysconfig/ini_section.h"
#include "sysconfig/system_config.h"

namespace nk {

// The share section of volume v on the disk's slot, in the order written.
IniSection BuildShareSection(int32_t slot, int32_t volume);

// True when smb.conf was written with the new share.
bool CreateSambaShare(Disk& disk, CSystemConfig& config, int32_t volume);

// True when the share is gone and the volume unmounted (killUsers: kill the
// processes using the mount point first).
bool RemoveSambaShare(Disk& disk, CSystemConfig& config, int32_t volume, bool killUsers);

// Sets "oplocks" and "level2 oplocks" of the volume's share; the outcome goes
// to the host as a status.
void SetShareOplocks(Disk& disk, CSystemConfig& config, int32_t volume, bool enabled);

}  // namespace nk

#endif
