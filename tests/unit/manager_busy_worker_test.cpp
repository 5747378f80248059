// The host's calls while the worker is held in a program that never ends:
// the answer to a request and Open come from what the worker's last completed
// step left, without waiting for it and without running a program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/host_interface.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace {

using testing::Argv;
using testing::CannedServer;

const Argv kHung = {"scripts/networkstorage_nkfstab.sh", "create"};

TEST(ManagerBusyWorker, AnswersAndOpenDoNotWaitForTheWorkersProgram) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  server.ExpectQuietSystem();
  server.host.Expect(kHung).Hangs();  // the first step of mounting volume 1
  server.host.RefuseUnexpectedQuietly();
  server.Start();
  server.Send(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
      "</NetworkStorage></Zorv>");
  ASSERT_TRUE(server.WaitForRun(kHung));
  server.host.ClearRecords();

  // The host's calls run on a thread of their own, so that the test ends
  // even when they wait for the worker; the wait is bounded, not timed.
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::thread calls([&] {
    server.Send(
        "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"2\" Disk=\"3\" Type=\"2\" "
        "AllowedAddress=\"10.0.0.7\"/></NetworkStorage></Zorv>");
    server.Open();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    returned.notify_all();
  });
  bool answeredWhileHeld = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    answeredWhileHeld = returned.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
  }
  auto documents = server.host.Documents();
  auto programs = server.host.Programs();
  server.host.EndHungPrograms(1);
  calls.join();
  server.Close();

  ASSERT_TRUE(answeredWhileHeld) << "the answer and Open waited for the worker's program";
  EXPECT_TRUE(programs.empty()) << "the answer ran " << testing::FormatRuns(programs);
  // The full status of the last completed step, the same with the requested
  // type, the status of the request, then the module information with the
  // tgtadm version start-up read.
  ASSERT_EQ(documents.size(), 4u);
  EXPECT_EQ(documents[0].kind, NK_KIND_DOCUMENT);
  EXPECT_NE(documents[0].text.find("<Volume ID=\"2\" Disk=\"3\" Name=\"/dev/vda2\" SizeGB=\"0\" "
                                   "Location=\"\" Type=\"0\"/>"),
            std::string::npos)
      << documents[0].text;
  EXPECT_NE(documents[0].text.find("<Set Name=\"MaxRecvDataSegmentLength\" Value=\"262144\"/>"),
            std::string::npos)
      << "the tgt settings as the last report read them";
  EXPECT_NE(documents[1].text.find("Location=\"\" Type=\"2\" AllowedAddress=\"10.0.0.7\""),
            std::string::npos)
      << documents[1].text;
  EXPECT_EQ(documents[2].kind, NK_KIND_OPERATION_STATUS);
  EXPECT_NE(documents[2].text.find("<Volume ID=\"2\" Status=\"13\" Disk=\"3\"/>"),
            std::string::npos);
  EXPECT_NE(documents[3].text.find("<Library Name=\"tgt\" Filename=\"tgtadm\" Version=\"1.0.85"),
            std::string::npos)
      << documents[3].text;
}

}  // namespace
}  // namespace nk
