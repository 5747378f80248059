// Publishing mounted volumes as Samba shares (archive targets).
#ifndef NK_OPERATIONS_SAMBA_SHARES_H
#define NK_OPERATIONS_SAMBA_SHARES_H

#include <cstdint>
#include <string>
#include <vector>

#include "operations/disk.h"
#include "sysconfig/ini_section.h"
#include "sysconfig/system_config.h"

namespace nk {

// The share section of volume v on the disk's slot, in the order written.
IniSection BuildShareSection(int32_t slot, int32_t volume);

// True when smb.conf was written with the new share.
bool CreateSambaShare(Disk& disk, CSystemConfig& config, int32_t volume);

// The names of the shares other than ownShare whose directory ("path", or
// its other name "directory") is directory or lies below it: the shares an
// unmount of directory would leave pointing at an empty mount point.
std::vector<std::string> OtherSharesWithin(const CSystemConfig& config, const std::string& ownShare,
                                           const std::string& directory);
// The same among sections (a copy of the model's about to be written).
std::vector<std::string> OtherSharesWithin(const std::vector<IniSection>& sections,
                                           const std::string& ownShare,
                                           const std::string& directory);

// True when the share is gone and the volume unmounted (killUsers: kill the
// processes using the mount point first). Removes only the module's own share
// "disk<slot>.<volume>", and refuses (-17, nothing changed) while another share
// points into the volume or while smb.conf is not known (-11).
bool RemoveSambaShare(Disk& disk, CSystemConfig& config, int32_t volume, bool killUsers);

// Sets "oplocks" and "level2 oplocks" of the volume's share; the outcome goes
// to the host as a status.
void SetShareOplocks(Disk& disk, CSystemConfig& config, int32_t volume, bool enabled);

}  // namespace nk

#endif
