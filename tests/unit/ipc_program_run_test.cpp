// One program run to its end: what the callers get, and the lines of its
// output as ReadLine gives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "ipc/client.h"
#include "ipc/program_run.h"
#include "tests/support/test_host.h"

namespace nk {
namespace ipc {
namespace {

using testing::TestHost;

std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text)
    out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return out;
}

TEST(ProgramRun, GivesTheConvertedStatusAndBothOutputs) {
  TestHost host;
  host.Expect({"tool", "-x"}).Prints("out\r\nput").PrintsError("err").InPieces(2).Exits(3);
  ProgramRun run = RunProgram({"tool", "-x"}, kRunTool, kLogFailure, "never %s %d", "logged");
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.output, "out\nput");
  EXPECT_EQ(run.errors, "err");
  EXPECT_FALSE(host.Logged(50, "never"));

  host.Expect({"killed"}).KilledBy(9);
  EXPECT_EQ(RunProgram({"killed"}, kRunTool).status, 9 << 8);
}

TEST(ProgramRun, AProgramNotStartedIsLoggedWithTheClientsCode) {
  TestHost host;
  host.Expect({"missing", "a b"}).FailsToStart(2);
  ProgramRun run = RunProgram({"missing", "a b"}, kRunQuery, kLogSerious,
                              "Failed to run '%s' (%d tries). Error code: %d", "missing", 1);
  EXPECT_FALSE(run.started);
  EXPECT_EQ(run.status, 2) << "unconverted";
  EXPECT_TRUE(run.output.empty());
  EXPECT_TRUE(host.Logged(75, "Failed to run 'missing' (1 tries). Error code: 2"));
  ASSERT_EQ(host.Runs().size(), 1u);
  EXPECT_EQ(host.Runs()[0].mode, ExecutionMode(kRunQuery));
}

// ForEachLine over the whole output gives what ReadLine gives line by line.
TEST(ProgramRun, LinesAsReadLineGivesThem) {
  const char* const outputs[] = {"", "a", "a\n", "a\nb", "\n\n", "a\n\nb\n", "x\r\ny\r\n"};
  for (const char* text : outputs) {
    SCOPED_TRACE(Visible(text));
    TestHost host;
    host.Expect({"printer"}).Prints(text).Times(2).Exits(0);
    std::vector<std::string> read;
    ClientPtr process = RunCommand({"printer"}, kRunTool);
    std::string line;
    while (process->ReadLine(0, line)) read.push_back(line);
    std::vector<std::string> handed;
    ForEachLine(RunProgram({"printer"}, kRunTool).output, [&handed](const std::string& l) {
      handed.push_back(l);
      return true;
    });
    EXPECT_EQ(handed, read);
  }
}

TEST(ProgramRun, LinesStopWhenTheHandlerSaysSo) {
  std::vector<std::string> handed;
  ForEachLine("one\ntwo\nthree\n", [&handed](const std::string& line) {
    handed.push_back(line);
    return line != "two";
  });
  EXPECT_EQ(handed, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace ipc
}  // namespace nk
