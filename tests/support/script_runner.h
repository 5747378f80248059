// The module's helper scripts run for real, for a TestHost: a request for
// "scripts/NAME ..." that no expectation answers runs the script of the
// source tree with NK_SYSTEM_ROOT set to a test's system root.
//
//   host.AnswerWith(RealScripts(root, {"networkstorage_nkfstab.sh"}));
#ifndef NK_TESTS_SCRIPT_RUNNER_H
#define NK_TESTS_SCRIPT_RUNNER_H

#include <string>
#include <vector>

#include "tests/support/test_host.h"

namespace nk {
namespace testing {

// Runs the named scripts; any other program is a test failure (and fails to
// start).
Responder RealScripts(const std::string& root, const std::vector<std::string>& names);

}  // namespace testing
}  // namespace nk

#endif
