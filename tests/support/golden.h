// Golden files: a test's text output compared with a file under tests/golden.
// On a difference the test fails with a unified diff. Run the tests with
// NK_UPDATE_GOLDEN=1 to write the current output as the new golden file.
#ifndef NK_TESTS_GOLDEN_H
#define NK_TESTS_GOLDEN_H

#include <string>
#include <vector>

namespace nk {
namespace testing {

// Succeeds when the text equals tests/golden/<name>.
void ExpectGolden(const std::string& name, const std::string& actual);

// One line per program run: the argument vector, elements quoted with [].
std::string FormatRuns(const std::vector<std::vector<std::string>>& runs);

}  // namespace testing
}  // namespace nk

#endif
