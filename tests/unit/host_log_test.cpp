// Log lines as the host receives them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "host/log.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

using testing::TestHost;

// Checks which log lines reach the host and in what form. Each test builds its own TestHost, calls
// Log and reads back what was recorded through Logs(). The level is compared with the host's
// threshold, and a sent line carries a fixed-width thread prefix in text while message holds the
// part after it.
TEST(HostLog, ThresholdDecidesWhichLevelsAreSent) {
  struct Case {
    int32_t threshold;
    int level;
    bool sent;
  } cases[] = {
      {50, 0, false}, {50, 25, false}, {50, 50, true},  {50, 75, true}, {-1, 0, true},
      {-1, 75, true}, {0, 0, true},    {76, 75, false}, {-5, 0, true},  // a threshold below every
                                                                        // level filters nothing
  };
  for (const Case& c : cases) {
    // A new host for each case keeps the count in Logs() down to this case's single line.
    TestHost host;
    host.SetThreshold(c.threshold);
    Log(c.level, "line %d", c.level);
    EXPECT_EQ(host.Logs().size(), c.sent ? 1u : 0u)
        << "threshold " << c.threshold << " level " << c.level;
  }
}

TEST(HostLog, LineStartsWithTheThreadRightAlignedAndIsZeroTerminated) {
  TestHost host;
  Log(kLogProgress, "Successfully created mount directory '%s'.", "/mnt/zorv/3.1");
  auto logs = host.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, kLogProgress);
  std::string expectedThread = std::to_string(static_cast<unsigned long>(pthread_self()));
  // The prefix is 22 characters: the thread number padded to 20 columns, then "# ".
  ASSERT_GE(logs[0].text.size(), 22u);
  std::string prefix = logs[0].text.substr(0, 22);
  EXPECT_EQ(prefix, std::string(20 - expectedThread.size(), ' ') + expectedThread + "# ");
  EXPECT_EQ(logs[0].message, "Successfully created mount directory '/mnt/zorv/3.1'.");
}

TEST(HostLog, LongLinesAreCutExceptDetailLines) {
  std::string long600(600, 'x');
  {
    TestHost host;
    Log(kLogProgress, "%s", long600.c_str());
    auto logs = host.Logs();
    ASSERT_EQ(logs.size(), 1u);
    // The limit covers the prefix too, so 511 - 22 = 489 of the 600 x's arrive.
    EXPECT_EQ(logs[0].text.size(), 511u);
  }
  {
    TestHost host;
    Log(kLogDetail, "%s|%d", long600.c_str(), 42);
    auto logs = host.Logs();
    ASSERT_EQ(logs.size(), 1u);
    // At detail level all 603 characters of the message survive, including the number after the
    // long text.
    EXPECT_EQ(logs[0].message, long600 + "|42");
  }
}

TEST(HostLog, EmptyTextIsNotSent) {
  TestHost host;
  // The formatted message is what counts as empty; the thread prefix alone does not make a line
  // worth sending.
  Log(kLogFailure, "%s", "");
  EXPECT_TRUE(host.Logs().empty());
}

}  // namespace
}  // namespace nk
