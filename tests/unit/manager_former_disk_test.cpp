// Another disk in a slot than the one its publications belong to, put in
// while the module runs or while it is stopped (a cold swap): the former
// disk's share and target are withdrawn before any status shows them, the
// identity of each slot's disk is kept across restarts, and while a
// withdrawal has not succeeded nothing of the former disk is rewritten,
// restarted or joined to the new disk. The Samba and fstab scripts run for
// real on the fixture tree; the targets configurator and tgt-admin are
// canned, tgt-admin -s listing what the daemon serves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_interface.h"
#include "host/log.h"
#include "manager/module_runtime.h"
#include "manager/slot_states.h"
#include "manager/storage_manager.h"
#include "tests/support/script_runner.h"
#include "tests/unit/manager_server.h"
#include "tests/unit/manager_slot_server.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using testing::Argv;
using testing::CannedServer;
using testing::Expectation;

const char* const kRootMount = testing::kRootMountLine;

const char kTarget[] = "iqn.vozizoduvivod:disk3.vol2.er";
const char kUuid1[] = "55b05614-fc7a-4e2f-8349-776805a3bccb";
const char kUuid2[] = "ef20a322-4c9c-47f6-a411-b4849cecf19a";

// lsblk of a disk of two volumes; the UUIDs tell their filesystems.
std::string Listing(const std::string& name, const std::string& uuid1, const std::string& label1,
                    const std::string& uuid2, const std::string& label2) {
  return "disk " + name + " 8589934592    \npart " + name + "1 4293918720 " + uuid1 + " ext4 " +
         label1 + " \npart " + name + "2 4293918720 " + uuid2 + " ext4 " + label2 + " \n";
}
std::string FormerListing(const std::string& name) {
  return Listing(name, kUuid1, "/mnt/zorv/3.1", kUuid2, "");
}
// The disk of another site, with two filesystems of its own.
std::string OtherListing(const std::string& name) {
  return Listing(name, "7d1e0000-0000-4000-8000-00000000000a", "site-alpha",
                 "7d1e0000-0000-4000-8000-00000000000b", "site-beta");
}

std::string TargetListing(const std::string& store) {
  return opstest::TargetListing("1", kTarget, store, "10.0.0.9");
}

// Slot 3 holds /dev/vda: volume 1 mounted by label and shared as disk3.1,
// volume 2 served by the target of kTarget to 10.0.0.9.
class FormerDiskTest : public testing::SlotServerTest {
 protected:
  void SetUp() override {
    if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
    testing::TestHost& host = server.host;
    Prepare();
    server.Reads({"exportfs", "-v"}, "");
    Serve(TargetListing("/dev/disk/by-slot/3-part2"));
    ListDisk("/dev/vda", FormerListing("vda"));
    server.ExpectRunningServices();
    // The targets configuration: its global lines, rewritten with the
    // targets the module gives. No target line is expected: a rewrite that
    // names the former disk's target is a test failure.
    const Argv configurator{"scripts/targetsconfigurator.sh"};
    server.Reads({"scripts/targetsconfigurator.sh", "-r"}, "default-driver iscsi\n");
    for (const char* option : {"-c", "-m"}) {
      host.Expect({"scripts/targetsconfigurator.sh", option}).Exits(0).Always();
    }
    host.Expect({"scripts/targetsconfigurator.sh", "-o", "default-driver iscsi"}).Exits(0).Always();
    host.Expect({"scripts/targetsconfigurator.sh", "-p", "MaxBurstLength", "16776192"})
        .Exits(0)
        .Always();
    host.Expect({"tgt-admin", "--update", "ALL", "--force"}).Exits(0).Always();
    for (const char* service : {"tgt", "smbd"}) {
      host.Expect({"service", service, "restart"}).Exits(0).Always();
    }
    host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0).Always().Does([this] {
      SetMounts({});
    });
  }

  // What the daemon serves from now on.
  void Serve(const std::string& listing) { server.Reads({"tgt-admin", "-s"}, listing); }

  void ListDisk(const std::string& device, const std::string& listing) {
    server.Reads(Argv{"lsblk", "-bnr", "-o", testing::kLsblkColumns, device}, listing);
  }

  // The daemon deletes the target (its listing then is empty), or refuses.
  void DeleteAnswers(bool deleted) {
    server.Answers(
        deleted ? Expectation({"tgt-admin", "--delete", "tid=1", "--force"}).Exits(0).Does([this] {
          Serve("");
        })
                : Expectation({"tgt-admin", "--delete", "tid=1", "--force"})
                      .PrintsError("tgtadm: this target is still active\n")
                      .Exits(22));
  }

  // The full status documents sent from the given one on.
  std::vector<std::string> Reports(size_t from = 0) const {
    std::vector<std::string> texts;
    auto documents = server.host.Documents(NK_KIND_DOCUMENT);
    for (size_t i = from; i < documents.size(); ++i) {
      if (documents[i].text.find("<Disk ") != std::string::npos) {
        texts.push_back(documents[i].text);
      }
    }
    return texts;
  }

  // A restart of the module as the host makes it: Close, a fresh load of
  // the library (nothing of the last run stays in memory), Open, start-up.
  void Restart() {
    server.Close();
    ResetModuleForTests();
    server.host.Expect({"lsb_release", "-sr"}).Prints("12\n").Exits(0);
    server.host.ExpectCapture("tgtadm-version");
    server.host.ExpectCapture("findmnt-root");
    server.Open();
    server.Start();
  }
};

// A cold swap: the module stops, another disk (with filesystems of its own)
// takes the slot under the same kernel name, the module starts. Its first
// status already shows nothing of the former disk's share and target, both
// withdrawn, and the slot's identity is the new disk's from then on.
TEST_F(FormerDiskTest, AnotherDiskFoundAtStartUpGetsNothingOfTheFormerOne) {
  server.host.ExpectCapture("findmnt-root");
  server.Open();
  server.Start();
  server.Close();
  const std::string kept = testing::ReadText(kDiskIdentityFileName);
  EXPECT_NE(kept.find("<Slot ID=\"3\""), std::string::npos) << kept;
  EXPECT_NE(kept.find(kUuid1), std::string::npos) << kept;
  EXPECT_NE(kept.find("<Volume ID=\"2\" UUID=\"" + std::string(kUuid2) + "\" Raw=\"1\"/>"),
            std::string::npos)
      << "the LUN's content is its initiator's: " << kept;

  // Power off, the other disk in the slot, boot: nothing is mounted (no
  // filesystem carries the label), and tgt serves the target again.
  ListDisk("/dev/vda", OtherListing("vda"));
  SetMounts({});
  DeleteAnswers(true);
  size_t before = server.host.Documents(NK_KIND_DOCUMENT).size();
  server.host.ClearRecords();
  Restart();
  server.Close();

  EXPECT_TRUE(server.host.Logged(kLogProgress,
                                 "Disk /dev/vda in slot 3 is another disk than the one it held "
                                 "when the module last ran"));
  EXPECT_TRUE(server.host.Logged(
      kLogProgress, "iscsi target " + std::string(kTarget) + " under the names of slot 3 removed"));
  EXPECT_TRUE(
      server.host.Logged(kLogProgress, "samba share 'disk3.1' under the names of slot 3 removed"));
  EXPECT_EQ(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos);
  std::vector<std::string> reports = Reports();
  ASSERT_FALSE(reports.empty()) << before;
  for (const std::string& report : reports) {
    EXPECT_EQ(report.find(kTarget), std::string::npos) << report;
    EXPECT_EQ(report.find("Location=\"disk3.1\""), std::string::npos) << report;
    EXPECT_EQ(report.find("Type=\"2\""), std::string::npos) << report;
  }
  EXPECT_NE(testing::ReadText(kDiskIdentityFileName).find("7d1e0000-0000-4000-8000-00000000000a"),
            std::string::npos)
      << "the slot's identity is the new disk's";
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// The same disk found at start-up keeps everything it published, and no
// identity kept (a first start, an upgrade, a file that cannot be read)
// makes no disk another one: each is taken as its slot's disk.
TEST_F(FormerDiskTest, TheSameDiskOrNoIdentityAtStartUpKeepsThePublications) {
  struct Case {
    const char* name;
    std::function<void()> before;  // what happens while the module is stopped
    int level;
    const char* logged;
  } cases[] = {
      {"the same disk", [] {}, kLogDetail,
       "Disk /dev/vda in slot 3 is the disk it held when the module last ran"},
      {"no file (an upgrade from a version without it)",
       [this] {
         std::remove(kDiskIdentityFileName);
         ListDisk("/dev/vda", OtherListing("vda"));
       },
       kLogProgress, "No disk identities are kept yet (networkstorage-disks.xml)"},
      {"a file that cannot be read",
       [this] {
         testing::WriteText(kDiskIdentityFileName, "<Slots><Slot ID=\"3\"");
         ListDisk("/dev/vda", OtherListing("vda"));
       },
       kLogSerious,
       "Cannot read networkstorage-disks.xml: the disk in each slot is taken as the "
       "slot's disk"},
  };
  server.host.ExpectCapture("findmnt-root");
  server.Open();
  server.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListDisk("/dev/vda", FormerListing("vda"));
    c.before();
    server.host.ClearRecords();
    Restart();
    EXPECT_TRUE(server.host.Logged(c.level, c.logged));
    EXPECT_TRUE(server.host.Logged(kLogProgress, "is taken as the slot's disk") ||
                c.level == kLogDetail);
    EXPECT_FALSE(server.host.Logged(kLogProgress, "is another disk"));
    EXPECT_FALSE(server.host.Logged(kLogProgress, "Clearing what was published"));
    std::vector<std::string> reports = Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().find(kTarget), std::string::npos) << reports.back();
    EXPECT_NE(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos);
  }
  server.Close();
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// Another disk put in hot while the former disk's target cannot be deleted
// (an initiator holds it): until the withdrawal succeeds the target is shown
// as nobody's, a Global request's rewrite of the targets configuration
// leaves it out (the restart that follows cannot serve it again), and a
// request on the slot is refused. Once the daemon lets it go, the slot is
// the new disk's.
TEST_F(FormerDiskTest, UntilTheWithdrawalSucceedsTheFormerTargetIsInNoRewriteOrJoin) {
  DeleteAnswers(false);
  server.host.ExpectCapture("findmnt-root");
  server.Start();
  for (const char* path : {"/dev/disk/by-slot/3", "/dev/disk/by-slot/3-part1",
                           "/dev/disk/by-slot/3-part2", "/dev/vda", "/dev/vda1", "/dev/vda2"}) {
    server.tree.Remove(path);
  }
  ASSERT_TRUE(Await([this] { return server.host.Logged(kLogSerious, "has left slot 3"); }));
  ListDisk("/dev/vdb", OtherListing("vdb"));
  server.tree.File("/dev/vdb");
  mknod(server.tree.Local("/dev/vdb1").c_str(), S_IFBLK | 0600, makedev(7, 251));
  mknod(server.tree.Local("/dev/vdb2").c_str(), S_IFBLK | 0600, makedev(7, 252));
  server.tree.Link("/dev/disk/by-slot/3-part1", "../../vdb1");
  server.tree.Link("/dev/disk/by-slot/3-part2", "../../vdb2");
  size_t swapped = server.host.Documents(NK_KIND_DOCUMENT).size();
  server.tree.Link("/dev/disk/by-slot/3", "../../vdb");
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogFailure,
                              "What was published of the disk that left slot 3 is not all cleared");
  }));
  AFewRefreshesLater();
  EXPECT_TRUE(server.host.Logged(
      kLogProgress, "Disk /dev/vdb in slot 3 is another disk than the one that left it"));
  // The target's backing store, the slot's link, leads to the new disk's
  // partition now: it is not taken for its publication.
  for (const std::string& report : Reports(swapped)) {
    EXPECT_EQ(report.find(kTarget), std::string::npos) << report;
    EXPECT_EQ(report.find("Type=\"2\""), std::string::npos) << report;
  }

  server.Send(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Global><tgt><Set Name=\"MaxBurstLength\" "
      "Value=\"16776192\"/></tgt></Global></NetworkStorage></Zorv>");
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress, "custom tgt global settings applied successfully");
  }));
  server.Send(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Volumes=\"1\"/>"
      "</NetworkStorage></Zorv>");
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogFailure,
                              "Disk 3 is not repartitioned: what was published of the former "
                              "disk in slot 3 is not withdrawn yet");
  }));

  DeleteAnswers(true);
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress, "iscsi target " + std::string(kTarget) +
                                                " under the names of slot 3 removed");
  }));
  AFewRefreshesLater();
  server.Close();
  EXPECT_NE(testing::ReadText(kDiskIdentityFileName).find("7d1e0000-0000-4000-8000-00000000000a"),
            std::string::npos);
  for (const Argv& argv : server.host.Programs()) {
    EXPECT_FALSE(argv.size() > 1 && argv[0] == "scripts/targetsconfigurator.sh" && argv[1] == "-t")
        << "a rewrite named the former disk's target: " << testing::FormatRuns({argv});
  }
  EXPECT_TRUE(server.host.Unexpected().empty());
}

}  // namespace
}  // namespace nk
