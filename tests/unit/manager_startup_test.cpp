// Start-up through the exports on a canned server, the worker's quiet-time
// refresh and its stop.
#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_TRUE(server.host.Logged(
      25, "No config file 'networkstorage.xml' yet: starting with the defaults"));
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

// A save cut short left a damaged networkstorage.xml; the backup holds the
// host's global settings, which the first refresh applies.
TEST(ManagerStartup, DamagedConfigurationFallsBackToItsBackup) {
  CannedServer server;
  server.ExpectQuietSystem();
  // The text breaks off inside a tag, so it cannot parse and the load has to turn to the .bak
  // file. UpdateGlobal="1" in that file is what makes the first refresh run the scripts expected
  // below.
  testing::WriteText("networkstorage.xml", "<?xml ?>\n<Zorv Delta=\"0\">\n    <NetworkSto");
  testing::WriteText("networkstorage.xml.bak",
                     "<Zorv><NetworkStorage ID=\"4456448\" UpdateGlobal=\"1\"><Global><tgt><Set "
                     "Name=\"MaxBurstLength\" Value=\"16776192\"/></tgt><Samba><Set "
                     "Name=\"workgroup\" Value=\"ARCHIVE\"/></Samba></Global></NetworkStorage>"
                     "</Zorv>");
  testing::TestHost& host = server.host;
  host.Expect({"scripts/targetsconfigurator.sh", "-c"}).Exits(0);
  // The Set element under tgt arrives as one -p call with its Name and Value as separate
  // arguments, here MaxBurstLength and 16776192.
  host.Expect({"scripts/targetsconfigurator.sh", "-p", "MaxBurstLength", "16776192"}).Exits(0);
  host.Expect({"scripts/targetsconfigurator.sh", "-m"}).Exits(0);
  host.ExpectCapture("service-tgt-restart");
  host.ExpectCapture("tgt-admin-update-all");
  for (const char* file :
       {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"}) {
    // Exit status 1 for all three files does not stop the rewrite: the Samba settings are still
    // reported as applied below.
    host.Expect({"scripts/nkstat.sh", file}).Exits(1);
  }
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "create"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "addsection", "global"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "addentry", "workgroup", "ARCHIVE"}).Exits(0);
  // Two renames swap the configuration in: smb.conf moves to .bak, then .nk takes its name. The
  // other way round, the old file would be overwritten before it was kept.
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"})
      .Exits(0);
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"})
      .Exits(0);
  host.ExpectCapture("service-smbd-restart");
  server.Start();
  EXPECT_TRUE(host.Unexpected().empty());
  // A successful load from the backup counts as a load, so the error that a missing configuration
  // gives must not appear.
  EXPECT_FALSE(host.Logged(75, "Error loading config file"));
  EXPECT_TRUE(host.Logged(25, "custom tgt global settings applied successfully"));
  EXPECT_TRUE(host.Logged(25, "custom samba global settings applied successfully"));
  EXPECT_FALSE(testing::Exists("networkstorage.xml.bak"));
  tinyxml2::XMLDocument saved;
  ASSERT_EQ(saved.LoadFile("networkstorage.xml"), tinyxml2::XML_SUCCESS);
  // The flag is saved as 0 once the settings are applied. A 1 left in the file would have them
  // applied again at the next start-up.
  EXPECT_STREQ(saved.RootElement()->FirstChildElement("NetworkStorage")->Attribute("UpdateGlobal"),
               "0");
}

TEST(ManagerStartup, MissingOwnerUserKeepsRoot) {
  CannedServer server;
  server.ExpectQuietSystem();
  StorageManager::SetUserLookupForTests(
      [](const std::string&, uint32_t&, uint32_t&) { return false; });
  server.Start();
  EXPECT_TRUE(server.host.Logged(25, "User 'admin' not found, using root"));
  auto work = TheStorageManager().HoldWorkForTests();
  EXPECT_EQ(TheStorageManager().config.ownerName, "root");
}

TEST(ManagerStartup, DefaultSharePasswordComesFromTheSettingsFile) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  // Only partition 1 is left, matching the single mount that ShowMounted(1) sets up.
  server.tree.Remove("/dev/disk/by-slot/3-part2");
  server.ExpectQuietSystem();
  // Must follow ExpectQuietSystem, since it replaces the empty fstab reading set there. The same
  // holds for the Samba reading below, which names a valid user but carries no password, so the
  // report has to fill in the default one.
  server.ShowMounted(1);
  server.Reads({"scripts/nksmb.sh", "readconfig"},
               "[global]\n[disk3.1]\n   path = /mnt/zorv/3.1\n   valid users = admin\n");
  testing::WriteText("networkstorage.ini", "defaultSharePassword = s3cret-Value\n");
  // The default password outlives the server, and a later test checks the built-in value. A
  // destructor puts it back even when an ASSERT leaves the test early.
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
  // The password goes to the host in the report but must stay out of the log and the saved file,
  // so here the saved file is not a plain copy of the report.
  EXPECT_EQ(testing::ReadText("networkstorage.xml").find("s3cret"), std::string::npos);
}

TEST(ManagerStartup, UnreadableSettingsFileKeepsTheDefaultPassword) {
  CannedServer server;
  server.ExpectQuietSystem();
  // The unclosed section header makes the whole file unreadable, so the valid-looking line after
  // it must not take effect, nor may its value show up in the log.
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
  // Expectations are set up before the worker runs on its own.
  server.host.Expect({"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vdb"})
      .ReplaysCapture("lsblk-blank-disk")
      .Always();
  server.Start();
  // Baselines taken while the idle period is still an hour, so no quiet-time refresh can add to
  // them.
  size_t reports = server.host.Documents(NK_KIND_DOCUMENT).size();
  size_t runs = server.host.Programs().size();

  StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(20));
  server.Send("<Zorv Delta=\"5\"/>");  // wakes the worker so that the short period applies
  // Start-up is piece 1, the message piece 2 and the first quiet-time refresh piece 3.
  ASSERT_TRUE(server.WaitForWork(3));
  EXPECT_GT(server.host.Programs().size(), runs) << "the quiet time refreshed";
  EXPECT_EQ(server.host.Documents(NK_KIND_DOCUMENT).size(), reports) << "nothing changed";

  // A disk appears in slot 4: the next quiet-time refresh reports it.
  server.tree.File("/dev/vdb");
  uint32_t done = TheStorageManager().workDone.load();
  // The target file already exists, so no refresh can find this link dangling.
  server.tree.Link("/dev/disk/by-slot/4", "../../vdb");
  // Two more pieces rather than one: a refresh already under way when the link appears may miss
  // the disk, and the next one sees it.
  ASSERT_TRUE(server.WaitForWork(done + 2));
  server.Close();
  auto documents = server.host.Documents(NK_KIND_DOCUMENT);
  // One report is two identical documents, as at start-up, so +2 means that the new disk was
  // reported once although refreshes kept running.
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
  // Close joins the thread, so the measured time covers the real end of the worker. The second
  // Close, from the destructor, returns at once because the thread is no longer joinable.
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
  auto work = TheStorageManager().HoldWorkForTests();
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
  auto work = TheStorageManager().HoldWorkForTests();
  EXPECT_EQ(TheStorageManager().config.serialNumber, "abc");
}

// Requests from several host threads while the worker refreshes every few
// milliseconds and channel messages flow: each preview is whole (its status
// documents follow its full status, never another request's), and nothing is
// lost. Run under ThreadSanitizer this also shows the preview and the worker
// never touch the inventory at the same time.
TEST(ManagerStartup, RequestsDuringRefreshesStayInOrder) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Start();
  StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(1));
  server.Send("<Zorv Delta=\"9\"/>");
  constexpr int kThreads = 4;
  constexpr int kRequests = 10;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&server, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Type 2 without an address: previewed, then refused by the worker.
        server.Send("<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"" +
                    std::to_string(t + 1) + "\" Disk=\"3\" Type=\"2\"/></NetworkStorage></Zorv>");
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  // Quiet-time refreshes count as work too: wait for the requests' own traces.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.host.CountLogged(50, "initiator address is required") +
             server.host.CountLogged(50, "Invalid volumeid") <
         size_t(kThreads * kRequests)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server.Close();
  EXPECT_EQ(server.host.CountLogged(50, "initiator address is required"), 2u * kRequests)
      << "volumes 1 and 2 exist";
  EXPECT_EQ(server.host.CountLogged(50, "Invalid volumeid"), 2u * kRequests);

  // Every preview is a full status, its copy with the requested type, then its
  // one status document, with nothing of another answer in between (the
  // worker's final statuses come whenever it refuses a request).
  auto documents = server.host.Documents();
  documents.erase(std::remove_if(documents.begin(), documents.end(),
                                 [](const testing::Document& document) {
                                   return document.kind == NK_KIND_OPERATION_STATUS &&
                                          document.text.find("Status=\"-") != std::string::npos;
                                 }),
                  documents.end());
  size_t previews = 0;
  for (size_t i = 0; i < documents.size(); ++i) {
    const std::string& text = documents[i].text;
    if (documents[i].kind != NK_KIND_DOCUMENT || text.find("Type=\"2\"") == std::string::npos) {
      continue;
    }
    ++previews;
    ASSERT_GE(i, 1u);
    EXPECT_EQ(documents[i - 1].kind, NK_KIND_DOCUMENT);
    ASSERT_LT(i + 1, documents.size());
    EXPECT_EQ(documents[i + 1].kind, NK_KIND_OPERATION_STATUS);
  }
  EXPECT_EQ(previews, 2u * kRequests) << "only the existing volumes show the requested type";
  EXPECT_TRUE(server.host.Unexpected().empty());
}

}  // namespace
}  // namespace nk

namespace nk {
namespace {

// Which global action a refresh takes, and whether it reports, for each
// combination of force, change and pending actions. The rewrites fail at
// their first script, which their messages show.
TEST(ManagerRefresh, GlobalActionsFollowTheDecisionTable) {
  struct Case {
    const char* name;
    bool force;
    bool change;
    bool restore;
    bool update;
    const char* action;  // "", "restore" or "update"
    bool report;
    bool restoreAfter;
    bool updateAfter;
  } cases[] = {
      {"quiet", false, false, false, false, "", false, false, false},
      {"quiet, restore waits", false, false, true, false, "", false, true, false},
      {"quiet, update", false, false, false, true, "update", true, false, false},
      {"quiet, both: restore first", false, false, true, true, "restore", true, false, true},
      {"forced", true, false, false, false, "", true, false, false},
      {"forced, restore", true, false, true, false, "restore", true, false, false},
      {"forced, update", true, false, false, true, "update", true, false, false},
      {"changed", false, true, false, false, "", true, false, false},
      {"changed, both", false, true, true, true, "restore", true, false, true},
  };
  testing::CannedServer server;
  server.ExpectQuietSystem();
  server.ExpectFailingGlobalActions();
  testing::TestHost& host = server.host;
  StorageManager manager;
  manager.osDevice = "/dev/vdc";
  manager.osDevices = {"/dev/vdc"};
  manager.RefreshStorage(false);  // the first refresh finds everything new
  bool linked = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change) {
      // A partition link comes or goes.
      if (linked) {
        server.tree.Remove("/dev/disk/by-slot/3-part2");
      } else {
        server.tree.Link("/dev/disk/by-slot/3-part2", "../../vda2");
      }
      linked = !linked;
    }
    manager.restoreDefaultsPending = c.restore;
    manager.updateGlobalPending = c.update;
    host.ClearRecords();
    manager.RefreshStorage(c.force);
    bool restored = host.Logged(50, "Failed to restore defaults to tgt config file");
    bool updated = host.Logged(50, "failed to update tgt config file while changing");
    EXPECT_EQ(restored, std::string(c.action) == "restore");
    EXPECT_EQ(updated, std::string(c.action) == "update");
    EXPECT_EQ(host.Documents(NK_KIND_DOCUMENT).size(), c.report ? 2u : 0u);
    EXPECT_EQ(manager.restoreDefaultsPending, c.restoreAfter);
    EXPECT_EQ(manager.updateGlobalPending, c.updateAfter);
  }
  EXPECT_TRUE(host.Unexpected().empty());
}

}  // namespace
}  // namespace nk
