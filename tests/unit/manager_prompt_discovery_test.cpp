// Disks pulled and put in are seen promptly: a change of the slot links wakes
// a refresh without any message, and the refresh once a minute also runs
// while the host keeps asking for the status.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host/host_interface.h"
#include "manager/storage_manager.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace {

using testing::CannedServer;
using testing::Expectation;

// What nkhost sends for its status command: answered with the full status,
// changes nothing.
const char kStatusRequest[] = "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"/></Zorv>";

bool SentDocument(const CannedServer& server, uint32_t kind, const std::string& text) {
  for (const testing::Document& document : server.host.Documents(kind)) {
    if (document.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// A new disk in slot 4; its listing is known from the start.
void ExpectDiskFour(CannedServer& server) {
  server.tree.File("/dev/vdb");
  server.host.Expect({"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vdb"})
      .ReplaysCapture("lsblk-blank-disk")
      .Always();
}
void PutInDiskFour(CannedServer& server) {
  server.tree.Link("/dev/disk/by-slot/4", "../../vdb");
}
bool SeesDiskFour(const CannedServer& server) {
  return SentDocument(server, NK_KIND_DOCUMENT, "<Disk ID=\"4\" Name=\"/dev/vdb\"");
}

// The disk of slot 3 is pulled: its links go, its device answers no more.
void PullDiskThree(CannedServer& server) {
  for (const char* link : {"3", "3-part1", "3-part2"}) {
    server.tree.Remove(std::string("/dev/disk/by-slot/") + link);
  }
  server.Answers(Expectation({"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"})
                     .PrintsError("lsblk: /dev/vda: not a block device\n")
                     .Exits(32));
}
bool SeesDiskThreeGone(const CannedServer& server) {
  return SentDocument(server, NK_KIND_OPERATION_STATUS, "<Disk ID=\"3\" Status=\"-2\"/>");
}

struct Case {
  const char* name;
  std::function<void(CannedServer&)> prepare;  // before the start
  std::function<void(CannedServer&)> change;
  std::function<bool(const CannedServer&)> seen;
};

void Nothing(CannedServer&) {}

// Starts the canned server of a case; false where it cannot be built.
bool StartCase(CannedServer& server, const Case& c) {
  if (!server.blockNodes) return false;
  server.ExpectQuietSystem();
  c.prepare(server);
  server.Start();
  return true;
}

// The host asks for the status every 40 seconds (here scaled down with the
// minute between refreshes) and never sees a change as long as every message
// holds the refresh back. Each case must be seen while the requests go on,
// for three minutes' worth at least and thirty at most.
TEST(ManagerPromptDiscovery, ChangesAreSeenDespiteARequestEveryFortySeconds) {
  const Case cases[] = {
      {"disk pulled", Nothing, PullDiskThree, SeesDiskThreeGone},
      {"disk put in", ExpectDiskFour, PutInDiskFour, SeesDiskFour},
      // Not a slot link: only the refresh once a minute finds it. (The disk
      // has room for one volume only.)
      {"share added by hand",
       [](CannedServer& server) { server.tree.Remove("/dev/disk/by-slot/3-part2"); },
       [](CannedServer& server) {
         server.ShowMounted(1);
         server.Reads({"scripts/nksmb.sh", "readconfig"},
                      std::string(CannedServer::kSmbConf) +
                          "[disk3.1]\n   path = /mnt/zorv/3.1\n   valid users = admin\n");
       },
       [](const CannedServer& server) {
         return SentDocument(server, NK_KIND_DOCUMENT, "Location=\"disk3.1\" Type=\"1\"");
       }},
  };
  const std::chrono::milliseconds minute(600);
  const auto interval = minute * 40 / 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server;
    if (!StartCase(server, c)) GTEST_SKIP() << "cannot make block device nodes here";
    StorageManager::SetIdlePeriodForTests(minute);
    server.Send(kStatusRequest);
    c.change(server);
    bool seen = false;
    for (int requests = 1; requests <= 45 && !seen; ++requests) {
      std::this_thread::sleep_for(interval);
      server.Send(kStatusRequest);
      seen = requests >= 4 && c.seen(server);
    }
    server.Close();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(server.host.Unexpected().empty());
  }
}

// Nothing but the change of the links: the module refreshes on its own
// within a few seconds, long before its minute (here an hour) is up.
TEST(ManagerPromptDiscovery, ASlotChangeWakesARefreshWithoutAMessage) {
  const Case cases[] = {
      {"disk put in", ExpectDiskFour, PutInDiskFour, SeesDiskFour},
      {"disk pulled", Nothing, PullDiskThree, SeesDiskThreeGone},
      {"first disk since the boot: the slot directory appears",
       [](CannedServer& server) {
         server.tree.Remove("/dev/disk");
         ExpectDiskFour(server);
       },
       PutInDiskFour, SeesDiskFour},
      {"last disk pulled with the slot directory", Nothing,
       [](CannedServer& server) {
         PullDiskThree(server);
         server.tree.Remove("/dev/disk/by-slot");
       },
       SeesDiskThreeGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server;
    if (!StartCase(server, c)) GTEST_SKIP() << "cannot make block device nodes here";
    uint32_t done = TheStorageManager().workDone.load();
    c.change(server);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!c.seen(server) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.Close();
    EXPECT_TRUE(c.seen(server));
    EXPECT_EQ(TheStorageManager().workDone.load(), done + 1) << "one refresh, no message";
    EXPECT_TRUE(server.host.Unexpected().empty());
  }
}

}  // namespace
}  // namespace nk
