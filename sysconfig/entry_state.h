// State carried by every system-configuration record and by Disk.
#ifndef NK_SYSCONFIG_ENTRY_STATE_H
#define NK_SYSCONFIG_ENTRY_STATE_H

namespace nk {

enum EntryState : int {
  kNew = 0,        // just read
  kUnchanged = 1,  // matched again
  kChanged = 2,    // matched with differences taken over
  kStale = 3,      // during a reconciliation
  kDeleted = 4,    // left out by the writers
};

}  // namespace nk

#endif
