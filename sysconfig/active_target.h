// One iSCSI target as the tgt daemon lists it.
#ifndef NK_SYSCONFIG_ACTIVE_TARGET_H
#define NK_SYSCONFIG_ACTIVE_TARGET_H

#include <string>

#include "sysconfig/entry_state.h"

namespace nk {

struct ActiveTarget {
  std::string id;            // target number, the key between model and daemon
  std::string name;          // IQN
  std::string status;        // the daemon's "State:" word
  std::string backingStore;  // backing-store path of the target's logical unit
  std::string acl;           // first line after "ACL information:"
  EntryState state = kNew;
};

}  // namespace nk

#endif
