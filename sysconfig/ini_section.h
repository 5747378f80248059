// One section of smb.conf: its name and its settings in file order.
#ifndef NK_SYSCONFIG_INI_SECTION_H
#define NK_SYSCONFIG_INI_SECTION_H

#include <string>
#include <utility>
#include <vector>

#include "sysconfig/entry_state.h"

namespace nk {

struct IniSection {
  EntryState state = kNew;
  std::string name;  // text between the brackets
  std::vector<std::pair<std::string, std::string>> entries;
};

}  // namespace nk

#endif
