// Entries that no rewrite of a system file may carry: what the module
// published of a disk that has been replaced in its slot, for as long as the
// withdrawal of it has not succeeded; and the slots whose entries stay while
// their disk is out of its slot. The writers mark them Deleted in what
// they write, so that the scripts drop them, and a restart of a service
// after a rewrite never serves them on the disk that now stands in the slot.
#ifndef NK_SYSCONFIG_WITHHELD_ENTRIES_H
#define NK_SYSCONFIG_WITHHELD_ENTRIES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sysconfig/active_target.h"
#include "sysconfig/ini_section.h"
#include "sysconfig/nfs_export.h"

namespace nk {

class CWithheldEntries {
 public:
  virtual ~CWithheldEntries() = default;
  virtual void Withhold(std::vector<ActiveTarget>& targets) const = 0;
  virtual void Withhold(std::vector<IniSection>& sections) const = 0;
  virtual void Withhold(std::map<std::string, NfsExport>& exports) const = 0;
  // True when the disk the slot's publications belong to has left the slot:
  // its shares stay in smb.conf, unmounted, until a disk is in the slot
  // again (the same disk resumes them, another one has them withdrawn).
  virtual bool Away(int32_t slot) const = 0;
};

}  // namespace nk

#endif
