// One client host of an NFS export.
#ifndef NK_SYSCONFIG_NFS_CLIENT_H
#define NK_SYSCONFIG_NFS_CLIENT_H

#include <string>

#include "sysconfig/entry_state.h"

namespace nk {

struct NfsClient {
  std::string host;         // host, network or address as exportfs prints it
  std::string options;      // the text between the parentheses
  EntryState state = kNew;  // Stale clients are left out of the exports file
};

}  // namespace nk

#endif
