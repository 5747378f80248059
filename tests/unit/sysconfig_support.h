// Shared pieces of the system-configuration tests.
#ifndef NK_TESTS_UNIT_SYSCONFIG_SUPPORT_H
#define NK_TESTS_UNIT_SYSCONFIG_SUPPORT_H

#include <string>
#include <vector>

#include "sysconfig/system_config.h"
#include "tests/support/test_host.h"

namespace nk {
namespace sysconfigtest {

inline std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(NK_FIXTURE_DIR) + "/sysconfig/" + name);
}

inline std::string FixtureRoot() {
  return std::string(NK_FIXTURE_DIR) + "/sysconfig/root";
}

// A model whose sources have all been read once, as after a good snapshot.
inline void MarkAllRead(CSystemConfig& config) {
  config.mountsRead = true;
  config.sambaRead = true;
  config.exportsRead = true;
  config.targetsRead = true;
}

// The owner change of one file: the stat script says whether it exists, the
// mount script changes the owner of an existing one.
inline void ExpectOwnerChange(testing::TestHost& host, const std::string& path, bool exists,
                              const std::string& owner = "admin") {
  if (exists) {
    host.Expect({"scripts/nkstat.sh", path}).Prints(path + "\n").Exits(0);
    host.Expect({"scripts/nkmount.sh", "changeowner", owner, path}).Exits(0);
  } else {
    host.Expect({"scripts/nkstat.sh", path}).Exits(1);
  }
}

inline IniSection Section(const std::string& name,
                          std::vector<std::pair<std::string, std::string>> entries,
                          EntryState state = kUnchanged) {
  IniSection section;
  section.name = name;
  section.entries = std::move(entries);
  section.state = state;
  return section;
}

}  // namespace sysconfigtest
}  // namespace nk

#endif
