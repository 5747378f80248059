// Entries that no rewrite of a system file may carry: what the module
// published of a disk that has been replaced in its slot, for as long as the
// withdrawal of it has not succeeded. The writers mark them Deleted in what
// they write, so that the scripts drop them, and a restart of a service
// after a rewrite never serves them on the disk that now stands in the slot.
#ifndef NK_SYSCONFIG_WITHHELD_ENTRIES_H
#define NK_SYSCONFIG_WITHHELD_ENTRIES_H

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
};

}  // namespace nk

#endif
