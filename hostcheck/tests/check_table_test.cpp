// The report of the host check: a line per check passed, one per fault of a
// check failed, the summary, and the final document.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <string>
#include <vector>

#include "host/host_link.h"
#include "hostcheck/check_table.h"
#include "hostcheck/host_check.h"
#include "tests/support/golden.h"

namespace nk {
namespace hostcheck {
namespace {

CCheckTable SampleTable() {
  CCheckTable table;
  table.Add("program /bin/true", {}, "started, ended: raw wait status 0");
  table.Add("program /bin/false", {"the end message carries 1, the exit code", "no end"}, "");
  table.Add("request ids of the answers", {}, "every answer names a request & \"quotes\"");
  return table;
}

TEST(CheckTableTest, LinesNameEveryFaultAndEndWithTheSummary) {
  CCheckTable table = SampleTable();
  EXPECT_EQ(table.Passed(), 2u);
  EXPECT_EQ(table.Failed(), 1u);
  EXPECT_EQ(table.Lines(), (std::vector<std::string>{
                               "pass program /bin/true: started, ended: raw wait status 0",
                               "FAIL program /bin/false: the end message carries 1, the exit code",
                               "FAIL program /bin/false: no end",
                               "pass request ids of the answers: every answer names a request & "
                               "\"quotes\"",
                               "2 passed, 1 failed",
                           }));
  EXPECT_EQ(CCheckTable().Summary(), "0 passed, 0 failed");
}

TEST(CheckTableTest, TheFinalDocument) {
  tinyxml2::XMLDocument document;
  SampleTable().BuildDocument(document);
  testing::ExpectGolden("hostcheck_report_document.txt", PrintCompact(document) + "\n");
}

TEST(CheckTableTest, TheFullStatusWithoutDisks) {
  tinyxml2::XMLDocument document;
  BuildEmptyFullStatus(document);
  testing::ExpectGolden("hostcheck_full_status_document.txt", PrintCompact(document) + "\n");
}

TEST(CheckTableTest, TheKillWaitComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: not set
    long seconds;
  } cases[] = {{nullptr, 30}, {"5", 5},   {"3600", 3600}, {"0", 30},
               {"3601", 30},  {"5s", 30}, {"", 30}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("NK_HOSTCHECK_KILL_SECONDS");
    } else {
      setenv("NK_HOSTCHECK_KILL_SECONDS", c.value, 1);
    }
    EXPECT_EQ(SettingsFromEnvironment().killWait.count(), c.seconds)
        << (c.value != nullptr ? c.value : "(not set)");
  }
  unsetenv("NK_HOSTCHECK_KILL_SECONDS");
}

}  // namespace
}  // namespace hostcheck
}  // namespace nk
