// Start-up through the exports on a canned server, the worker's quiet-time
// refresh and its stop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/host_interface.h"
#include "host/host_link.h"
#include "operations/share_password.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace {

using testing::CannedServer;
using testing::ExpectGolden;
using testing::FormatDocuments;
using testing::FormatRuns;

TEST(ManagerStartup, FullStartUpDiscoversReportsAndSaves) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  server.ExpectQuietSystem();
  server.Start();

  EXPECT_TRUE(server.host.Unexpected().empty());
  ExpectGolden("manager_startup_runs.txt", FormatRuns(server.host.Programs()));
  ExpectGolden("manager_startup_documents.txt", FormatDocuments(server.host.Documents()));
  EXPECT_EQ(server.host.Runs()[0].mode, 2) << "findmnt runs as a query";
  EXPECT_TRUE(server.host.Logged(75, "Error loading config file 'networkstorage.xml'"));
  EXPECT_TRUE(server.host.Logged(25, "OS is located on /dev/vdc."));
  EXPECT_FALSE(server.host.Logged(25, "not found, using root"));

  // The report is sent twice and kept in networkstorage.xml, indented.
  auto documents = server.host.Documents(NK_KIND_DOCUMENT);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0].text, documents[1].text);
  tinyxml2::XMLDocument saved;
  ASSERT_EQ(saved.LoadFile("networkstorage.xml"), tinyxml2::XML_SUCCESS);
  EXPECT_EQ(PrintCompact(saved), documents[1].text);
  EXPECT_FALSE(testing::Exists("networkstorage.xml.bak"));
  EXPECT_FALSE(testing::Exists("networkstorage.xml.pending"));

  // The module information now carries the tgtadm version.
  server.host.ClearRecords();
  ReplyBlock reply;
  Open(nullptr, &reply);
  ASSERT_EQ(server.host.Documents().size(), 1u);
  EXPECT_NE(server.host.Documents()[0].text.find("Filename=\"tgtadm\" Version=\"1.0.85\n\""),
            std::string::npos)
      << server.host.Documents()[0].text;
}

TEST(ManagerStartup, MissingOwnerUserKeepsRoot) {
  CannedServer server;
  server.ExpectQuietSystem();
  StorageManager::SetUserLookupForTests(
      [](const std::string&, uint32_t&, uint32_t&) { return false; });
  server.Start();
  EXPECT_TRUE(server.host.Logged(25, "User 'admin' not found, using root"));
  std::lock_guard<std::mutex> work(TheStorageManager().workMutex);
  EXPECT_EQ(TheStorageManager().config.ownerName, "root");
}

TEST(ManagerStartup, DefaultSharePasswordComesFromTheSettingsFile) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  server.tree.Remove("/dev/disk/by-slot/3-part2");
  server.ExpectQuietSystem();
  server.ShowMounted(1);
  server.Reads({"scripts/nksmb.sh", "readconfig"},
               "[global]\n[disk3.1]\n   path = /mnt/zorv/3.1\n   valid users = admin\n");
  testing::WriteText("networkstorage.ini", "defaultSharePassword = s3cret-Value\n");
  struct Restore {
    ~Restore() { SetDefaultSharePassword("qwpt7319"); }
  } restore;
  server.Start();
  server.Close();
  auto documents = server.host.Documents(NK_KIND_DOCUMENT);
  ASSERT_FALSE(documents.empty());
  EXPECT_NE(documents.back().text.find("UserName=\"admin\" Password=\"s3cret-Value\""),
            std::string::npos)
      << documents.back().text;
  for (const auto& line : server.host.Logs()) {
    EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
  }
  EXPECT_EQ(testing::ReadText("networkstorage.xml").find("s3cret"), std::string::npos);
}

TEST(ManagerStartup, UnreadableSettingsFileKeepsTheDefaultPassword) {
  CannedServer server;
  server.ExpectQuietSystem();
  testing::WriteText("networkstorage.ini", "[unclosed\ndefaultSharePassword = hidden\n");
  server.Start();
  EXPECT_TRUE(server.host.Logged(50, "Cannot read the settings file 'networkstorage.ini'"));
  EXPECT_EQ(DefaultSharePassword(), "qwpt7319");
  for (const auto& line : server.host.Logs()) {
    EXPECT_EQ(line.text.find("hidden"), std::string::npos) << line.text;
  }
}

TEST(ManagerStartup, QuietTimeRefreshReportsOnlyChanges) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Start();
  size_t reports = server.host.Documents(NK_KIND_DOCUMENT).size();
  size_t runs = server.host.Programs().size();

  StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(20));
  server.Send("<Zorv Delta=\"5\"/>");  // wakes the worker so that the short period applies
  ASSERT_TRUE(server.WaitForWork(3));
  EXPECT_GT(server.host.Programs().size(), runs) << "the quiet time refreshed";
  EXPECT_EQ(server.host.Documents(NK_KIND_DOCUMENT).size(), reports) << "nothing changed";

  // A disk appears in slot 4: the next quiet-time refresh reports it.
  server.tree.File("/dev/vdb");
  server.host.Expect({"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vdb"})
      .ReplaysCapture("lsblk-blank-disk")
      .Always();
  uint32_t done = TheStorageManager().workDone.load();
  server.tree.Link("/dev/disk/by-slot/4", "../../vdb");
  ASSERT_TRUE(server.WaitForWork(done + 2));
  server.Close();
  auto documents = server.host.Documents(NK_KIND_DOCUMENT);
  ASSERT_EQ(documents.size(), reports + 2);
  EXPECT_NE(documents.back().text.find("<Disk ID=\"4\" Name=\"/dev/vdb\" Size=\"1\""),
            std::string::npos);
  EXPECT_TRUE(server.host.Unexpected().empty());
}

TEST(ManagerStartup, CloseDuringTheWaitEndsTheWorker) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Start();
  auto before = std::chrono::steady_clock::now();
  server.Close();
  auto took = std::chrono::steady_clock::now() - before;
  // The worker waits for an hour here; Close must not.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(TheStorageManager().workerRunning.load());
}

TEST(ManagerStartup, MessagesQueuedBeforeTheLoopAreProcessedInOrder) {
  CannedServer server;
  server.ExpectQuietSystem();
  testing::WriteText("tavrin.xml", "<Tavrin><SerialNumber value=\"SN-First\"/></Tavrin>");
  // Before start-up the module knows no disk: the request is queued without a
  // preview status.
  server.Send("<Zorv Delta=\"0\"><Servers/></Zorv>");
  server.Start();
  ASSERT_TRUE(server.WaitForWork(2));
  std::lock_guard<std::mutex> work(TheStorageManager().workMutex);
  EXPECT_EQ(TheStorageManager().config.serialNumber, "sn-first");
}

TEST(ManagerStartup, RejectedSambaConfigurationDoesNotStopTheWorker) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Reads({"scripts/nksmb.sh", "readconfig"}, "[global\n   workgroup = X\n");
  server.Start();
  testing::WriteText("tavrin.xml", "<Tavrin><SerialNumber value=\"ABC\"/></Tavrin>");
  server.Send("<Zorv Delta=\"0\"><Servers/></Zorv>");
  ASSERT_TRUE(server.WaitForWork(2));
  std::lock_guard<std::mutex> work(TheStorageManager().workMutex);
  EXPECT_EQ(TheStorageManager().config.serialNumber, "abc");
}

}  // namespace
}  // namespace nk
