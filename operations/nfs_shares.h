// Publishing mounted volumes through the kernel NFS server: a bind mount of
// the volume's mount path onto /nfs<slot>.<volume>, exported to the clients
// the host names.
#ifndef NK_OPERATIONS_NFS_SHARES_H
#define NK_OPERATIONS_NFS_SHARES_H

#include <cstdint>
#include <string>

#include "operations/disk.h"
#include "sysconfig/system_config.h"

namespace nk {

// Export options of every client: all users mapped to the storage's owner.
std::string NfsClientOptions(const CSystemConfig& config);

// False (status -19, logged) when the host's client list is empty or holds
// a client the module does not publish to; the volume request checks it
// before anything is withdrawn, mounted or written.
bool AcceptNfsAddress(Disk& disk, const char* address, int32_t volume);

// address: the host's client list, separated by ",".
bool ConfigureNfsShare(Disk& disk, CSystemConfig& config, const char* address, int32_t volume);

bool RemoveNfsShare(Disk& disk, CSystemConfig& config, int32_t volume);

}  // namespace nk

#endif
