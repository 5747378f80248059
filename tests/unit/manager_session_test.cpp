// Sessions of the module as a host drives them: Open, control code 1, Close,
// and the same again without unloading; requests that come before the start.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/host_interface.h"
#include "ipc/channel.h"
#include "manager/module_runtime.h"
#include "manager/storage_manager.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace {

using testing::CannedServer;

const char kIscsiWithoutAddress[] =
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"2\"/>"
    "</NetworkStorage></Zorv>";

// The programs a start-up runs once each, on top of the readings.
void ExpectAnotherStartUp(testing::TestHost& host) {
  host.ExpectCapture("findmnt-root");
  host.Expect({"lsb_release", "-sr"}).Prints("12\n").Exits(0);
  host.ExpectCapture("tgtadm-version");
}

// After a Close the host opens and starts the module again without unloading
// it: the second session works like the first, programs included.
TEST(ManagerSession, CloseThenOpenAndStartAgain) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Open();
  server.Start();
  server.Close();
  EXPECT_EQ(server.host.CountLogged(25, "OS is located on /dev/vdc."), 1u);

  ExpectAnotherStartUp(server.host);
  server.Open();
  server.Start();
  ASSERT_TRUE(server.WaitForWork(2)) << "the second start-up ran";
  EXPECT_EQ(server.host.CountLogged(25, "OS is located on /dev/vdc."), 2u)
      << "findmnt ran through the channel again";
  server.Send(kIscsiWithoutAddress);
  ASSERT_TRUE(server.WaitForWork(3)) << "a request of the second session is carried out";
  server.Close();
  EXPECT_TRUE(server.host.Logged(50, "initiator address is required"));
  EXPECT_FALSE(TheStorageManager().workerRunning.load());
  EXPECT_TRUE(server.host.Unexpected().empty());
  EXPECT_FALSE(server.host.Logged(75, "Failed to execute"));
}

// A Close that overtakes the start of its session still ends that start; the
// next Open begins a session that starts.
TEST(ManagerSession, CloseBeforeTheStartEndsOnlyThatSession) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Open();
  server.Close(true);
  server.Start(false);  // returns at once: Close came first
  server.Close();
  EXPECT_EQ(TheStorageManager().workDone.load(), 0u);
  EXPECT_TRUE(server.host.Programs().empty());

  server.Open();
  server.Start();
  ASSERT_TRUE(server.WaitForWork(1));
  EXPECT_TRUE(server.host.Logged(25, "OS is located on /dev/vdc."));
}

// Requests queued when Close stopped a session are not carried out later.
TEST(ManagerSession, RequestsLeftByACloseAreDropped) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Open();
  server.Close(true);  // before the start: nothing takes the requests below
  testing::WriteText("tavrin.xml", "<Tavrin><SerialNumber value=\"OLD\"/></Tavrin>");
  server.Send("<Zorv Delta=\"0\"><Servers/></Zorv>");
  server.Send(kIscsiWithoutAddress);
  server.Open();
  EXPECT_TRUE(server.host.Logged(50, "2 request(s) left by the last Close were dropped"));
  server.Start();
  server.Close();
  EXPECT_FALSE(server.host.Logged(50, "initiator address is required"));
  auto work = TheStorageManager().HoldWorkForTests();
  EXPECT_EQ(TheStorageManager().config.serialNumber, "");
}

// networkstorage.xml as an installer prepares it, with the trace of the
// action it asks for (its first script fails).
struct Prepared {
  const char* name;
  const char* file;
  const char* logged;
};

std::vector<Prepared> PreparedConfigurations() {
  return {
      {"restore defaults",
       "<Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\" RestoreDefault=\"1\" "
       "UpdateGlobal=\"0\"/></Zorv>",
       "Failed to restore defaults to tgt config file"},
      {"global update",
       "<Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\" RestoreDefault=\"0\" "
       "UpdateGlobal=\"1\"><Global><tgt><Set Name=\"MaxBurstLength\" Value=\"16776192\"/>"
       "</tgt></Global></NetworkStorage></Zorv>",
       "failed to update tgt config file while changing global parameters"},
  };
}

// The prepared action took place, and the first report of the session was
// saved over the prepared file as usual.
void ExpectPreparedActionDone(const testing::TestHost& host, const Prepared& c) {
  EXPECT_TRUE(host.Logged(50, c.logged));
  EXPECT_NE(testing::ReadText("networkstorage.xml").find("RestoreDefault=\"0\" UpdateGlobal=\"0\""),
            std::string::npos)
      << "the first report is saved as usual";
  EXPECT_TRUE(host.Unexpected().empty());
}

// An installer prepared networkstorage.xml: a request between Open and the
// start is answered, but the file stays as it is until start-up has read it,
// and the prepared action takes place.
TEST(ManagerSession, RequestBeforeTheStartKeepsAPreparedConfiguration) {
  for (const Prepared& c : PreparedConfigurations()) {
    SCOPED_TRACE(c.name);
    CannedServer server;
    server.ExpectQuietSystem();
    server.ExpectFailingGlobalActions();
    testing::TestHost& host = server.host;
    testing::WriteText("networkstorage.xml", c.file);

    server.Open();
    server.Send(kIscsiWithoutAddress);
    EXPECT_EQ(host.Documents(NK_KIND_DOCUMENT).size(), 3u) << "announced, then answered";
    EXPECT_EQ(testing::ReadText("networkstorage.xml"), c.file);

    server.Start();
    ASSERT_TRUE(server.WaitForWork(2));
    server.Close();
    EXPECT_TRUE(host.Logged(50, "initiator address is required"));
    ExpectPreparedActionDone(host, c);
  }
}

// The host closes the module, an installer prepares networkstorage.xml and
// the host opens and starts the module again without unloading it: the
// second session knows its disks already, and yet its start-up reports the
// status and carries out the prepared action at once, as a freshly loaded
// module does.
TEST(ManagerSession, ASecondSessionCarriesOutAPreparedConfigurationAtItsStart) {
  for (const Prepared& c : PreparedConfigurations()) {
    SCOPED_TRACE(c.name);
    CannedServer server;
    server.ExpectQuietSystem();
    server.ExpectFailingGlobalActions();
    testing::TestHost& host = server.host;
    server.Open();
    server.Start();
    server.Close();
    ASSERT_FALSE(host.Logged(50, c.logged));

    testing::WriteText("networkstorage.xml", c.file);
    ExpectAnotherStartUp(host);
    host.ClearRecords();
    server.Open();
    server.Start();
    ASSERT_TRUE(server.WaitForWork(2));
    server.Close();
    EXPECT_FALSE(host.Documents(NK_KIND_DOCUMENT).empty()) << "the start-up reports";
    ExpectPreparedActionDone(host, c);
  }
}

// A request whose host thread the host holds in its callback while it
// closes the module, opens it again and an installer prepares
// networkstorage.xml: the answer belongs to the session that ended, and
// saves nothing over the prepared file when the callback returns. The new
// session then carries out what the file asks for.
TEST(ManagerSession, AnAnswerHeldAcrossCloseAndOpenSavesNothing) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.ExpectFailingGlobalActions();
  testing::TestHost& host = server.host;
  server.Open();
  server.Start();

  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> armed{true};
  host.OnDocument([&](const testing::Document& document) {
    // The answer's first document: the full status it is built from.
    if (document.kind != NK_KIND_DOCUMENT || !armed.exchange(false)) return;
    held.set_value();
    released.wait();
  });
  std::thread request([&server] { server.Send(kIscsiWithoutAddress); });
  held.get_future().wait();

  server.Close();
  server.Open();
  const Prepared restore = PreparedConfigurations()[0];
  testing::WriteText("networkstorage.xml", restore.file);
  release.set_value();
  request.join();
  host.OnDocument(nullptr);
  EXPECT_EQ(testing::ReadText("networkstorage.xml"), restore.file)
      << "the answer of the ended session saved its status over the prepared file";

  ExpectAnotherStartUp(host);
  server.Start();
  ASSERT_TRUE(server.WaitForWork(2));
  server.Close();
  ExpectPreparedActionDone(host, restore);
}

}  // namespace
}  // namespace nk

namespace nk {
namespace {

// The host closes the module while a refresh waits for lsblk: every program
// of the rest of that refresh is refused. The refresh takes none of it for
// the system's state: the disk is not judged failing, and no status is sent
// or saved.
TEST(ManagerSession, ARefreshCutShortByCloseReportsAndSavesNothing) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Start();
  const std::string saved = testing::ReadText("networkstorage.xml");
  ASSERT_FALSE(saved.empty());
  size_t reports = server.host.Documents(NK_KIND_DOCUMENT).size();
  const testing::Argv lsblk{"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"};
  server.Answers(testing::Expectation(lsblk).Hangs());
  size_t listings = 0;
  for (const testing::Argv& run : server.host.Programs()) listings += run == lsblk ? 1 : 0;
  StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(20));
  server.Send("<Zorv Delta=\"5\"/>");  // wakes the worker so that the short period applies
  ASSERT_TRUE(server.WaitForRun(lsblk, listings + 1));
  server.Close();

  EXPECT_FALSE(server.host.Logged(75, "is failing")) << "a refused listing tells nothing";
  EXPECT_EQ(server.host.Documents(NK_KIND_DOCUMENT).size(), reports);
  EXPECT_EQ(testing::ReadText("networkstorage.xml"), saved);
}

}  // namespace
}  // namespace nk
