// One exported directory with its clients.
#ifndef NK_SYSCONFIG_NFS_EXPORT_H
#define NK_SYSCONFIG_NFS_EXPORT_H

#include <vector>

#include "sysconfig/entry_state.h"
#include "sysconfig/nfs_client.h"

namespace nk {

struct NfsExport {
  std::vector<NfsClient> clients;  // insertion order
  EntryState state = kNew;
};

}  // namespace nk

#endif
