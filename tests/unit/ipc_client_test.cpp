// Reading a program's output and exit status through the test host.
#include <gtest/gtest.h>

#include "ipc/client.h"
#include "tests/support/test_host.h"

namespace nk {
namespace ipc {
namespace {

using testing::TestHost;

// Checks how a client hands out the output and exit status of a program scripted on a TestHost.
// Expectations are set before RunCommand starts the program, and the client is then read by line,
// as a whole or for its status. Stream 0 is standard output and stream 1 is standard error.
// ReadLine consumes lines and returns false once the program has ended and nothing is left, and an
// unfinished last line still counts as a line.
TEST(ProcessClient, ReadLineGivesLinesThenTheRestThenNothing) {
  TestHost host;
  host.Expect({"printer"}).Prints("a\nb").Exits(0);
  ClientPtr process = RunCommand({"printer"}, kRunTool);
  std::string line;
  ASSERT_TRUE(process->ReadLine(0, line));
  EXPECT_EQ(line, "a");
  ASSERT_TRUE(process->ReadLine(0, line));
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(process->ReadLine(0, line));
  EXPECT_FALSE(process->ReadLine(0, line));
}

TEST(ProcessClient, LinesAcrossPiecesAndCarriageReturns) {
  TestHost host;
  // Covers an empty line in the middle, which must be kept, and a last line without a line end.
  host.Expect({"printer"}).Prints("first line\r\nsecond\r\n\r\nlast").InPieces(3).Exits(0);
  ClientPtr process = RunCommand({"printer"}, kRunTool);
  std::vector<std::string> lines;
  std::string line;
  while (process->ReadLine(0, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second", "", "last"}));
}

TEST(ProcessClient, ReadLineDoesNotWaitForTheEndWhenALineIsThere) {
  TestHost host;
  // The program prints and then stays alive, so a ReadLine that waited for the end would never
  // return.
  host.Expect({"server"}).Prints("ready\n").Hangs();
  ClientPtr process = RunCommand({"server"}, kRunTool);
  std::string line;
  ASSERT_TRUE(process->ReadLine(0, line));
  EXPECT_EQ(line, "ready");
  EXPECT_EQ(process->state(), kRunning);
  // The next ReadLine has no line to give and can only report false once the program is over.
  host.EndHungPrograms(0);
  EXPECT_FALSE(process->ReadLine(0, line));
}

TEST(ProcessClient, OutputOfSilentAndFailedPrograms) {
  TestHost host;
  host.Expect({"silent"}).Exits(0);
  host.Expect({"missing"}).FailsToStart(2);
  ClientPtr silent = RunCommand({"silent"}, kRunTool);
  EXPECT_EQ(silent->GetOutput(0), "");
  EXPECT_EQ(silent->GetOutput(1), "");
  ClientPtr missing = RunCommand({"missing"}, kRunTool);
  EXPECT_EQ(missing->state(), kFailed);
  // A program that never started reports the host's start error as its exit value and has empty
  // output.
  EXPECT_EQ(missing->WaitForExit(), 2);
  EXPECT_EQ(missing->GetOutput(0), "");
}

TEST(ProcessClient, LargeOutputArrivesWhole) {
  TestHost host;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  host.Expect({"big"}).Prints(big).PrintsError("oops").Exits(0);
  ClientPtr process = RunCommand({"big"}, kRunTool);
  // Reading the whole output does not use up its lines: the loop below still gets all 20000
  // through ReadLine.
  EXPECT_EQ(process->GetOutput(0), big);
  EXPECT_EQ(process->GetOutput(1), "oops");
  int count = 0;
  std::string line;
  while (process->ReadLine(0, line)) {
    // Stops at the first wrong line, so one lost piece does not produce thousands of failures.
    ASSERT_EQ(line, "line " + std::to_string(count));
    ++count;
  }
  EXPECT_EQ(count, 20000);
}

TEST(ProcessClient, ExitStatusesAndSignals) {
  TestHost host;
  host.Expect({"ok"}).Exits(0);
  host.Expect({"three"}).Exits(3);
  host.Expect({"killed"}).KilledBy(9);
  EXPECT_EQ(ConvertStatus(RunCommand({"ok"}, kRunTool)->WaitForExit()), 0);
  EXPECT_EQ(ConvertStatus(RunCommand({"three"}, kRunTool)->WaitForExit()), 3);
  // A signal ends up in the high byte, so signal 9 gives 2304 and cannot be mistaken for exit code
  // 9.
  EXPECT_EQ(ConvertStatus(RunCommand({"killed"}, kRunTool)->WaitForExit()), 9 << 8);
}

}  // namespace
}  // namespace ipc
}  // namespace nk
