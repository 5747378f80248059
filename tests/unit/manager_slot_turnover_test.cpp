// A disk pulled from its slot while one of its volumes is shared, the same
// disk put back, another disk put in its place, and disks that fail: what
// the log, the status and the system show, end to end. The Samba and fstab
// scripts run for real on the fixture tree; the mount script's mounts and
// unmounts change the tree's mount table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_interface.h"
#include "host/log.h"
#include "manager/storage_manager.h"
#include "tests/support/script_runner.h"
#include "tests/unit/manager_server.h"
#include "tests/unit/manager_slot_server.h"

namespace nk {
namespace {

using testing::Argv;
using testing::CannedServer;
using testing::Expectation;

const char* const kRootMount = testing::kRootMountLine;
const char kSambaRequest[] =
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
    "</NetworkStorage></Zorv>";

// lsblk of a disk (of room for one volume) with its labelled ext4 volume;
// the uuid tells its filesystem.
std::string Listing(const std::string& name, const std::string& uuid) {
  return "disk " + name + " 1073741824    \npart " + name + "1 1071644672 " + uuid +
         " ext4 /mnt/zorv/3.1 \n";
}
// The same disk read while udev has not probed its partition yet: lsblk
// shows no filesystem at all.
std::string LaggingListing(const std::string& name) {
  return "disk " + name + " 1073741824    \npart " + name + "1 1071644672    \n";
}
const Argv kProbe{"blkid", "-p", "-o", "export", "/dev/disk/by-slot/3-part1"};
std::string ProbeOutput(const std::string& uuid) {
  return "DEVNAME=/dev/disk/by-slot/3-part1\nLABEL=/mnt/zorv/3.1\nUUID=" + uuid +
         "\nVERSION=1.0\nBLOCK_SIZE=4096\nTYPE=ext4\nUSAGE=filesystem\n";
}
const char kUuid[] = "55b05614-fc7a-4e2f-8349-776805a3bccb";

// Slot 3 holds /dev/vda; its volume 1 is mounted at /mnt/zorv/3.1 by label
// and shared as disk3.1.
class TurnoverTest : public testing::SlotServerTest {
 protected:
  void SetUp() override {
    if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
    testing::TestHost& host = server.host;
    server.tree.Remove("/dev/disk/by-slot/3-part2");
    Prepare();
    host.ExpectCapture("findmnt-root");
    server.Reads({"tgt-admin", "-s"}, "");
    server.Reads({"exportfs", "-v"}, "");
    server.Reads({"scripts/targetsconfigurator.sh", "-r"}, CannedServer::kTargetsConf);
    server.Reads(testing::Argv{"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"},
                 Listing("vda", kUuid));
    server.ExpectRunningServices();
    // The publication's steps on whatever device the slot holds.
    host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/3.1"}).Exits(0).Always();
    host.Expect({"scripts/nkmount.sh", "query", "/mnt/zorv/3.1"})
        .Prints("/mnt/zorv/3.1 /dev/vdb1 ext4 rw,relatime\n")
        .Exits(0)
        .Always();
    host.Expect({"scripts/nkmount.sh", "changeowner", "admin", "/mnt/zorv/3.1"}).Exits(0).Always();
    host.Expect({"scripts/nkstat.sh", "/mnt/zorv/3.1"})
        .Prints("/mnt/zorv/3.1: directory, owner admin:admin (1000:1000), mode 755, size 4096\n")
        .Exits(0)
        .Always();
    host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0).Always().Does([this] {
      SetMounts({});
    });
    host.Expect({"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"}).Exits(0).Always().Does([this] {
      SetMounts({"/dev/" + putIn + "1 /mnt/zorv/3.1"});
    });
    server.Start();
  }

  // The disk is pulled: its links and device nodes go; the mount of its
  // volume stays in the mount table, from a device that is gone.
  void Pull() {
    for (const char* path : {"/dev/disk/by-slot/3", "/dev/disk/by-slot/3-part1", "/dev/vda",
                             "/dev/vda1", "/dev/vda2"}) {
      server.tree.Remove(path);
    }
    ASSERT_TRUE(Await([this] { return server.host.Logged(kLogSerious, "has left slot 3"); }));
  }

  // A disk is put in slot 3 and comes up as /dev/vdb (the old name is held
  // by the dead mount) unless the test names another, with the filesystems
  // of the listing.
  void PutIn(const std::string& listing) {
    const std::string disk = "/dev/" + putIn;
    server.Reads(testing::Argv{"lsblk", "-bnr", "-o", testing::kLsblkColumns, disk}, listing);
    server.tree.File(disk);
    mknod(server.tree.Local(disk + "1").c_str(), S_IFBLK | 0600, makedev(7, 251));
    server.tree.Link("/dev/disk/by-slot/3-part1", "../../" + putIn + "1");
    server.tree.Link("/dev/disk/by-slot/3", "../../" + putIn);
  }

  std::string LastStatus() const {
    auto documents = server.host.Documents(NK_KIND_DOCUMENT);
    return documents.empty() ? std::string() : documents.back().text;
  }

  size_t RunsOn(const std::string& word, size_t from = 0) const {
    size_t count = 0;
    auto programs = server.host.Programs();
    for (size_t i = from; i < programs.size(); ++i) {
      for (const std::string& argument : programs[i]) count += argument == word ? 1 : 0;
    }
    return count;
  }

  // The disk that left (from /dev/vda) is back as NAME and its share is
  // published again: the mount it left went before the volume was mounted
  // from the disk again, and the mount table shows only that.
  void ExpectSharedAgainFrom(const std::string& name) {
    EXPECT_TRUE(server.host.Logged(kLogProgress, "Disk /dev/" + name +
                                                     " in slot 3 is the disk that left it: its "
                                                     "publications resume"));
    EXPECT_TRUE(server.host.Logged(kLogProgress,
                                   "'/mnt/zorv/3.1' (/dev/vda1), mounted before the disk left "
                                   "slot 3, unmounted"));
    EXPECT_TRUE(server.host.Logged(kLogProgress,
                                   "'/mnt/zorv/3.1' mounted again from the disk back in slot 3"));
    EXPECT_EQ(SystemFile("/proc/mounts"),
              std::string(kRootMount) + "/dev/" + name + "1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n");
    EXPECT_NE(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos);
    EXPECT_TRUE(server.host.Unexpected().empty());
  }

  std::string putIn = "vdb";  // the kernel name of the disk PutIn puts in
};

TEST_F(TurnoverTest, APulledDiskIsNamedOnceAndShownWithoutDeviceOrPublication) {
  Pull();
  size_t afterPull = server.host.Programs().size();
  AFewRefreshesLater();
  ASSERT_TRUE(
      Await([this] { return LastStatus().find("<Disk ID=\"3\" Name=\"\"") != std::string::npos; }));

  EXPECT_EQ(server.host.CountLogged(kLogSerious,
                                    "Disk /dev/vda has left slot 3: its volumes and their "
                                    "publications are out of service until a disk is in the slot "
                                    "again"),
            1u);
  EXPECT_EQ(RunsOn("/dev/vda", afterPull), 0u) << "no program is asked about the gone device";
  EXPECT_NE(LastStatus().find("<Disk ID=\"3\" Name=\"\" Size=\"0\" MinVolumes=\"0\" "
                              "MaxVolumes=\"0\" Volumes=\"1\"/><Volume ID=\"1\" Disk=\"3\" "
                              "Name=\"\" SizeGB=\"0\" Location=\"\" Type=\"0\"/>"),
            std::string::npos)
      << LastStatus();
  size_t statuses = 0;
  for (const auto& document : server.host.Documents(NK_KIND_OPERATION_STATUS)) {
    statuses += document.text.find("<Disk ID=\"3\" Status=\"-2\"/>") != std::string::npos;
  }
  EXPECT_EQ(statuses, 1u) << "the disk's status tells it once";

  // A request on it fails at once, and nothing is run for it.
  size_t beforeRequest = server.host.Programs().size();
  ASSERT_TRUE(server.SendAndAwait(kSambaRequest));
  EXPECT_TRUE(server.host.Logged(
      kLogFailure, "Volume 1 of slot 3 is not configured: its disk /dev/vda has left the slot"));
  EXPECT_EQ(RunsOn("/mnt/zorv/3.1", beforeRequest), 0u);
  bool refused = false;
  for (const auto& document : server.host.Documents(NK_KIND_OPERATION_STATUS)) {
    refused = refused || document.text.find("<Volume ID=\"1\" Status=\"-10\" Disk=\"3\"/>") !=
                             std::string::npos;
  }
  EXPECT_TRUE(refused);
  EXPECT_NE(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos)
      << "the share of the gone disk stays until a disk is in the slot again";
  server.Close();
  EXPECT_TRUE(server.host.Unexpected().empty());
}

TEST_F(TurnoverTest, TheSameDiskBackInItsSlotIsPublishedAgain) {
  Pull();
  PutIn(Listing("vdb", kUuid));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress, "Share '/mnt/zorv/3.1'") ||
           server.host.Logged(kLogProgress, "changed ownership of samba share");
  }));
  ASSERT_TRUE(Await([this] {
    return LastStatus().find("Name=\"/dev/vdb1\" SizeGB=\"1\" Location=\"disk3.1\" Type=\"1\"") !=
           std::string::npos;
  })) << LastStatus();
  server.Close();

  EXPECT_EQ(server.host.CountLogged(kLogProgress, "A disk is in slot 3 again: /dev/vdb"), 1u);
  ExpectSharedAgainFrom("vdb");
}

// The same disk back under the kernel name it had: the mount it left when it
// went (of /dev/vda1, a name that leads to a device again) is no mount of it.
// It is unmounted and the volume mounted again from the disk before the
// share is published again, instead of being taken for the volume's mount.
TEST_F(TurnoverTest, TheSameDiskBackUnderItsFormerNameIsMountedAgain) {
  putIn = "vda";
  Pull();
  const size_t pulled = server.host.Programs().size();
  PutIn(Listing("vda", kUuid));
  ASSERT_TRUE(Await([this] {
    return LastStatus().find("Name=\"/dev/vda1\" SizeGB=\"1\" Location=\"disk3.1\" Type=\"1\"") !=
           std::string::npos;
  })) << LastStatus();
  ASSERT_TRUE(Await(
      [this] { return server.host.Logged(kLogProgress, "changed ownership of samba share"); }));
  server.Close();

  ExpectSharedAgainFrom("vda");
  // umount, then mount: in that order, after the disk came back.
  size_t umount = 0, mount = 0;
  auto programs = server.host.Programs();
  for (size_t i = pulled; i < programs.size(); ++i) {
    const std::vector<std::string>& argv = programs[i];
    if (argv.size() == 3 && argv[2] == "/mnt/zorv/3.1" && argv[1] == "umount" && umount == 0)
      umount = i;
    if (argv.size() == 3 && argv[2] == "/mnt/zorv/3.1" && argv[1] == "mount" && mount == 0)
      mount = i;
  }
  EXPECT_NE(umount, 0u);
  EXPECT_GT(mount, umount);
}

// Another disk in the slot: what was published of the former disk is
// withdrawn as soon as the new disk is judged, before any request, and the
// status never shows it as the new disk's. A publication then makes the new
// disk's share afresh.
TEST_F(TurnoverTest, AnotherDiskInTheSlotGetsNothingOfTheFormerOne) {
  Pull();
  size_t afterPull = server.host.Programs().size();
  PutIn(Listing("vdb", "0e7b5a3c-0000-4000-8000-000000000001"));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress,
                              "Disk /dev/vdb in slot 3 is another disk than the one that left it");
  }));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress,
                              "'/mnt/zorv/3.1' under the names of slot 3 (/dev/vda1) unmounted");
  }));
  AFewRefreshesLater();
  for (const char* line : {"Clearing what was published of the disk that left slot 3",
                           "samba share 'disk3.1' under the names of slot 3 removed",
                           "fstab lines under the names of slot 3 removed: /mnt/zorv/3.1"}) {
    EXPECT_TRUE(server.host.Logged(kLogProgress, line)) << line;
  }
  EXPECT_EQ(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos)
      << "withdrawn without waiting for a request";
  EXPECT_EQ(SystemFile("/proc/mounts"), std::string(kRootMount));
  // No report ever showed the former disk's share as the new disk's.
  for (const auto& document : server.host.Documents(NK_KIND_DOCUMENT)) {
    EXPECT_EQ(document.text.find("Name=\"/dev/vdb1\" SizeGB=\"1\" Location=\"disk3.1\""),
              std::string::npos);
  }
  EXPECT_NE(LastStatus().find("Name=\"/dev/vdb1\" SizeGB=\"1\" Location=\"\" Type=\"0\""),
            std::string::npos)
      << LastStatus();

  server.Send(kSambaRequest);
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress, "samba share created successfully for '/dev/vdb'");
  }));
  AFewRefreshesLater();
  server.Close();
  for (const char* line : {"Filesystem '/mnt/zorv/3.1' mounted successfully on "
                           "'LABEL=/mnt/zorv/3.1'",
                           "samba share created successfully for '/dev/vdb'"}) {
    EXPECT_TRUE(server.host.Logged(kLogProgress, line)) << line;
  }
  // The dead mount was unmounted before anything was mounted.
  std::vector<Argv> programs = server.host.Programs();
  size_t unmount = programs.size(), mount = programs.size();
  for (size_t i = programs.size(); i-- > afterPull;) {
    if (programs[i] == Argv{"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}) unmount = i;
    if (programs[i] == Argv{"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"}) mount = i;
  }
  EXPECT_LT(unmount, mount);
  EXPECT_EQ(SystemFile("/proc/mounts"),
            std::string(kRootMount) + "/dev/vdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n");
  EXPECT_NE(SystemFile("/etc/samba/smb.conf").find("Archive target for disk3.1"), std::string::npos)
      << "the share is the new disk's, made by this request";
  EXPECT_NE(SystemFile("/etc/fstab").find("LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4"),
            std::string::npos);
  bool published = false;
  for (const auto& document : server.host.Documents(NK_KIND_OPERATION_STATUS)) {
    published = published || document.text.find("<Volume ID=\"1\" Status=\"0\" Disk=\"3\"/>") !=
                                 std::string::npos;
  }
  EXPECT_TRUE(published);
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// The kernel gives the name of the pulled disk to the next disk, in another
// slot: a repartition of the slot the disk left runs nothing, on no device.
TEST_F(TurnoverTest, ARepartitionOfADiskThatLeftItsSlotRunsNothing) {
  // Every answer is set before the worker may ask for it.
  server.host.Expect({"smartctl", "-j", "-i", "-H", "-A", "/dev/disk/by-slot/4"})
      .ReplaysCapture("../health/smartctl-no-smart")
      .Always();
  Pull();
  server.Reads(testing::Argv{"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"},
               "disk vda 1073741824    \npart vda1 1071644672 7d1e0000-0000-4000-8000-00000000000a "
               "ext4 site-alpha \n");
  server.tree.File("/dev/vda");
  mknod(server.tree.Local("/dev/vda1").c_str(), S_IFBLK | 0600, makedev(7, 252));
  server.tree.Link("/dev/disk/by-slot/4-part1", "../../vda1");
  server.tree.Link("/dev/disk/by-slot/4", "../../vda");
  ASSERT_TRUE(Await([this] {
    return LastStatus().find("<Disk ID=\"4\" Name=\"/dev/vda\"") != std::string::npos;
  }));
  size_t before = server.host.Programs().size();
  server.Send(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Volumes=\"1\"/>"
      "</NetworkStorage></Zorv>");
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogFailure,
                              "Disk 3 is not repartitioned: its disk /dev/vda has left the slot");
  }));
  AFewRefreshesLater();
  server.Close();

  std::vector<Argv> programs = server.host.Programs();
  for (size_t i = before; i < programs.size(); ++i) {
    for (const char* writer : {"parted", "scripts/rmfs.sh", "mkfs.ext4", "scripts/nkmount.sh"}) {
      EXPECT_NE(programs[i][0], writer) << testing::FormatRuns({programs[i]});
    }
  }
  auto statuses = server.host.Documents(NK_KIND_OPERATION_STATUS);
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back().text.find("<Disk ID=\"3\" Status=\"-5\"/>"), std::string::npos);
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// The disk comes back while udev has not probed its partition yet: lsblk
// shows no filesystem, and the partition itself is asked. It is the same
// disk, and its publications resume.
TEST_F(TurnoverTest, TheSameDiskBackWhileUdevLagsIsTheSameDisk) {
  server.Answers(Expectation(kProbe).Prints(ProbeOutput(kUuid)).Exits(0));
  Pull();
  PutIn(LaggingListing("vdb"));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(
        kLogProgress, "Disk /dev/vdb in slot 3 is the disk that left it: its publications resume");
  }));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress,
                              "'/mnt/zorv/3.1' mounted again from the disk back in slot 3");
  }));
  server.Close();
  EXPECT_FALSE(server.host.Logged(kLogProgress, "is another disk"));
  EXPECT_FALSE(server.host.Logged(kLogProgress, "Clearing what was published"));
  EXPECT_NE(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos);
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// A reading that does not settle (the partition cannot be probed) is not
// judged on: nothing is withdrawn or resumed, and requests on the slot are
// refused, until a later reading settles.
TEST_F(TurnoverTest, AReadingThatDoesNotSettleIsNotJudgedOn) {
  server.Answers(Expectation(kProbe).PrintsError("blkid: error: /dev/vdb1: busy\n").Exits(4));
  Pull();
  PutIn(LaggingListing("vdb"));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogFailure, "Cannot probe /dev/disk/by-slot/3-part1");
  }));
  AFewRefreshesLater();
  server.Send(kSambaRequest);
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(
        kLogFailure,
        "Volume 1 of slot 3 is not configured: its disk /dev/vdb is not told apart yet");
  }));
  EXPECT_FALSE(server.host.Logged(kLogProgress, "is the disk that left it"));
  EXPECT_FALSE(server.host.Logged(kLogProgress, "is another disk"));
  EXPECT_NE(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos);

  server.Reads(testing::Argv{"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vdb"},
               Listing("vdb", kUuid));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(
        kLogProgress, "Disk /dev/vdb in slot 3 is the disk that left it: its publications resume");
  }));
  server.Close();
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// A disk judged the slot's is judged again when a later settled reading
// disagrees (the module wrote nothing to it): another disk, whose former
// publications are withdrawn.
TEST_F(TurnoverTest, ALaterReadingThatDisagreesIsJudgedAgain) {
  server.Reads(testing::Argv{"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"},
               Listing("vda", "0e7b5a3c-0000-4000-8000-000000000002"));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress,
                              "Disk /dev/vda in slot 3 now reads as another disk than the slot's");
  }));
  ASSERT_TRUE(Await([this] {
    return server.host.Logged(kLogProgress,
                              "samba share 'disk3.1' under the names of slot 3 removed");
  }));
  server.Close();
  EXPECT_EQ(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos);
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// A disk whose device the kernel sets offline, or that lsblk cannot list,
// is named once with its slot and device, and once again when it works.
TEST_F(TurnoverTest, AFailingDiskIsNamedOnceAndAgainWhenItWorks) {
  const Argv lsblk{"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"};
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::function<void()> recover;
    const char* reason;
  } cases[] = {
      {"the device is offline",
       [&] { server.tree.File("/sys/block/vda/device/state", "offline\n"); },
       [&] { server.tree.File("/sys/block/vda/device/state", "running\n"); },
       "the kernel has set its device offline"},
      {"lsblk fails",
       [&] {
         server.Answers(Expectation(lsblk).PrintsError("lsblk: /dev/vda: failed\n").Exits(32));
       },
       [&] { server.Reads(lsblk, Listing("vda", kUuid)); }, "lsblk cannot list its block devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failing = std::string("Disk /dev/vda in slot 3 is failing: ") + c.reason;
    c.fail();
    ASSERT_TRUE(Await([&] { return server.host.Logged(kLogSerious, failing); }));
    AFewRefreshesLater();
    EXPECT_EQ(server.host.CountLogged(kLogSerious, failing), 1u);
    c.recover();
    ASSERT_TRUE(Await(
        [&] { return server.host.Logged(kLogProgress, "Disk /dev/vda in slot 3 works again"); }));
    AFewRefreshesLater();
    EXPECT_EQ(server.host.CountLogged(kLogSerious, failing), 1u);
    server.host.ClearRecords();
  }
  server.Close();
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// A disk the kernel set offline still has its volumes mounted and shared as
// far as the files go: the status says it is failing, and a publication on
// it is refused instead of being reported done.
TEST_F(TurnoverTest, AFailingDiskRefusesPublicationsAndTheStatusSaysSo) {
  const std::string healthAttributes =
      "Health=\"failing\" HealthDetail=\"the kernel has set its device offline; "
      "/dev/disk/by-slot/3: Unable to detect device type\"";
  EXPECT_NE(LastStatus().find("Health=\"unavailable\""), std::string::npos) << LastStatus();
  server.tree.File("/sys/block/vda/device/state", "offline\n");
  ASSERT_TRUE(Await([&] { return LastStatus().find(healthAttributes) != std::string::npos; }))
      << LastStatus();
  // The volume is still listed as published, with its size.
  EXPECT_NE(LastStatus().find("Location=\"disk3.1\" Type=\"1\""), std::string::npos);

  size_t beforeRequest = server.host.Programs().size();
  server.Send(kSambaRequest);
  ASSERT_TRUE(Await([&] {
    // A request failure (level 50): the disk's state is named at level 75
    // once, not again with every request.
    return server.host.Logged(kLogFailure,
                              "Volume 1 of slot 3 is not published: its disk /dev/vda is failing "
                              "(the kernel has set its device offline)");
  }));
  // Its final status is the failure of the publication's first step.
  ASSERT_TRUE(Await([&] {
    for (const auto& document : server.host.Documents(NK_KIND_OPERATION_STATUS)) {
      if (document.text.find("<Volume ID=\"1\" Status=\"-10\" Disk=\"3\"/>") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(RunsOn("/mnt/zorv/3.1", beforeRequest), 0u);
  EXPECT_NE(server.host.Documents(NK_KIND_OPERATION_STATUS).back().text.find("Status=\"-10\""),
            std::string::npos);

  server.tree.File("/sys/block/vda/device/state", "running\n");
  ASSERT_TRUE(Await([&] {
    return LastStatus().find(
               "Health=\"unavailable\" HealthDetail=\"/dev/disk/by-slot/3: Unable "
               "to detect device type\"") != std::string::npos;
  })) << LastStatus();
  server.Close();
  EXPECT_TRUE(server.host.Unexpected().empty());
}

}  // namespace
}  // namespace nk

namespace nk {
namespace {

// systemd takes down the mount of a device that has gone: the pulled disk's
// volume is then not mounted at all. Its share still waits for the disk, and
// the same disk back is shared again.
TEST_F(TurnoverTest, ThePulledDisksShareWaitsForItAlsoWhenItsMountIsGone) {
  Pull();
  SetMounts({});
  AFewRefreshesLater();
  EXPECT_NE(SystemFile("/etc/samba/smb.conf").find("[disk3.1]"), std::string::npos)
      << "the share of the gone disk stays until a disk is in the slot again";
  EXPECT_FALSE(server.host.Logged(kLogFailure, "removing samba share 'disk3.1'"));

  PutIn(Listing("vdb", kUuid));
  ASSERT_TRUE(Await(
      [this] { return server.host.Logged(kLogProgress, "changed ownership of samba share"); }));
  ASSERT_TRUE(Await([this] {
    return LastStatus().find("Name=\"/dev/vdb1\" SizeGB=\"1\" Location=\"disk3.1\" Type=\"1\"") !=
           std::string::npos;
  })) << LastStatus();
  server.Close();
  EXPECT_TRUE(server.host.Logged(
      kLogProgress, "Disk /dev/vdb in slot 3 is the disk that left it: its publications resume"));
  EXPECT_EQ(SystemFile("/proc/mounts"),
            std::string(kRootMount) + "/dev/vdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n");
  EXPECT_TRUE(server.host.Unexpected().empty());
}

}  // namespace
}  // namespace nk
