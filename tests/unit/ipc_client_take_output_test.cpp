// Taking a program's whole output out of its process client without a copy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ipc/client.h"
#include "tests/support/test_host.h"

namespace nk {
namespace ipc {
namespace {

using testing::TestHost;

// Pins down that TakeOutput hands over what is left of one stream, with line ends turned into
// "\n", and leaves that stream empty for every later read while the other stays. The call waits
// for the program's end, and a program that never started gives empty text. Each test scripts a
// program on the test host and runs it through RunCommand.
TEST(ProcessClientTakeOutput, GivesWhatGetOutputGivesAndEmptiesTheStream) {
  TestHost host;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\r\n";
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\n";
  // Pieces of 4096 characters cut lines at arbitrary places, so the text has to be put together
  // correctly across them.
  host.Expect({"big"}).Prints(big).PrintsError("oops").InPieces(4096).Exits(0);
  ClientPtr process = RunCommand({"big"}, kRunTool);
  EXPECT_EQ(process->TakeOutput(0), expected);
  EXPECT_EQ(process->TakeOutput(0), "");
  EXPECT_EQ(process->GetOutput(0), "");
  std::string line;
  EXPECT_FALSE(process->ReadLine(0, line));
  EXPECT_EQ(process->GetOutput(1), "oops") << "the other stream stays";
  EXPECT_EQ(process->TakeOutput(1), "oops");
  EXPECT_EQ(process->TakeOutput(2), "");
}

TEST(ProcessClientTakeOutput, AfterReadLineGivesTheRest) {
  TestHost host;
  host.Expect({"printer"}).Prints("a\nb\nc").Exits(0);
  ClientPtr process = RunCommand({"printer"}, kRunTool);
  std::string line;
  ASSERT_TRUE(process->ReadLine(0, line));
  EXPECT_EQ(line, "a");
  // The last line had no line end and gets none.
  EXPECT_EQ(process->TakeOutput(0), "b\nc");
}

TEST(ProcessClientTakeOutput, WaitsWhileTheProgramRuns) {
  TestHost host;
  host.Expect({"server"}).Prints("first\nsecond\n").Hangs();
  ClientPtr server = RunCommand({"server"}, kRunTool);
  // The delay lets TakeOutput start waiting before the program ends.
  std::thread ender([&host] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.EndHungPrograms(0);
  });
  EXPECT_EQ(server->TakeOutput(0), "first\nsecond\n");
  EXPECT_EQ(server->state(), kEnded);
  ender.join();
}

TEST(ProcessClientTakeOutput, EmptyForAProgramThatCouldNotStart) {
  TestHost host;
  host.Expect({"missing"}).FailsToStart(2);
  ClientPtr missing = RunCommand({"missing"}, kRunTool);
  EXPECT_EQ(missing->TakeOutput(0), "");
  EXPECT_EQ(missing->WaitForExit(), 2);
}

}  // namespace
}  // namespace ipc
}  // namespace nk
