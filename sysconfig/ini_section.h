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

// The value of the section's last entry with that key (the one Samba keeps),
// empty when there is none.
inline std::string SectionValue(const IniSection& section, const std::string& key) {
  std::string value;
  for (const auto& entry : section.entries) {
    if (entry.first == key) value = entry.second;
  }
  return value;
}

}  // namespace nk

#endif
