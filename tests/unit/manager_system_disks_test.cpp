// Slot disks the system itself uses beyond its root filesystem (a mounted
// /srv or /boot, active swap, a member of an md array, a device LVM holds):
// never listed for requests, never repartitioned, named once at level 50;
// and the kernel's tables they are read from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_interface.h"
#include "manager/storage_manager.h"
#include "operations/system_use.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace {

using testing::Argv;
using testing::CannedServer;

// Writing /proc/mounts replaces its whole content, so each variant starts with this line to keep
// the root filesystem on /dev/vdc, away from the slot disk /dev/vda.
const char kRootMount[] = "/dev/vdc / ext4 rw,relatime 0 0\n";

std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(NK_FIXTURE_DIR) + "/operations/" + name);
}

TEST(SystemUse, SwapsAndArraysAsTheKernelListsThem) {
  // Swap entries come back as full paths, and a name with a blank in it stays one entry. The
  // header line alone yields none.
  EXPECT_EQ(ParseSwaps(Fixture("proc-swaps")),
            (std::vector<std::string>{"/dev/sdb2", "/var/swap file"}));
  EXPECT_TRUE(ParseSwaps("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n").empty());
  // Members are bare kernel names, without /dev/ and without the role number in brackets, and
  // arrays keep the order of the file.
  EXPECT_EQ(
      ParseMdstat(Fixture("proc-mdstat")),
      (std::vector<MdArray>{
          {"md127", {"sdd1"}}, {"md0", {"sdc1", "sdb1"}}, {"md1", {"sde1", "sdf1", "sdg1"}}}));
  EXPECT_TRUE(ParseMdstat("Personalities : \nunused devices: <none>\n").empty());
}

TEST(SystemUse, OnlyTheModulesOwnMountPointsAreItsOwn) {
  // Both forms need a disk and a volume number joined by a dot; a trailing slash is accepted. A
  // missing or non-numeric part, or a directory below the mount point, makes the path foreign.
  for (const char* path : {"/mnt/zorv/3.1", "/mnt/zorv/3.1/", "/mnt/zorv/12.40", "/nfs3.2"}) {
    EXPECT_TRUE(IsModuleMountPoint(path)) << path;
  }
  for (const char* path : {"/srv", "/boot", "/mnt/zorv/3", "/mnt/zorv/3.1/inner", "/mnt/zorv/a.1",
                           "/nfs3.x", "/nfs", "/mnt/zorv"}) {
    EXPECT_FALSE(IsModuleMountPoint(path)) << path;
  }
}

// One way of using the slot 3 disk: make changes the fake system tree, and use is the reason that
// the log line must quote in brackets.
struct Use {
  const char* name;
  std::function<void(testing::SystemTree&)> make;
  const char* use;  // null: the disk is an ordinary slot disk
};

std::vector<Use> Uses() {
  return {
      {"/srv mounted from a partition",
       [](testing::SystemTree& t) {
         t.File("/proc/mounts", std::string(kRootMount) + "/dev/vda2 /srv ext4 rw,relatime 0 0\n");
       },
       "/srv is mounted from /dev/vda2"},
      {"/boot mounted from a partition",
       [](testing::SystemTree& t) {
         t.File("/proc/mounts", std::string(kRootMount) + "/dev/vda1 /boot ext4 rw,relatime 0 0\n");
       },
       "/boot is mounted from /dev/vda1"},
      {"active swap",
       [](testing::SystemTree& t) {
         t.File("/proc/swaps",
                "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n/dev/vda2                  "
                "             partition\t1048572\t\t0\t\t-2\n");
       },
       "/dev/vda2 is active swap"},
      {"a member of an md array",
       [](testing::SystemTree& t) {
         // The table says vda2[0], while the reason has to name /dev/vda2: the role number is cut
         // off and the directory put in front.
         t.File("/proc/mdstat",
                "Personalities : [raid1] \nmd0 : active raid1 vdd1[1] vda2[0]\n      1046528 "
                "blocks super 1.2 [2/2] [UU]\n\nunused devices: <none>\n");
       },
       "/dev/vda2 is a member of the md array md0"},
      {"a physical volume of an active LVM volume",
       [](testing::SystemTree& t) {
         // Nothing is mounted here, so the use shows only through the partition's holders
         // directory. The readable name comes from dm/name, whose final newline must not reach the
         // message.
         t.Directory("/sys/class/block/vda1/holders");
         t.Link("/sys/class/block/vda1/holders/dm-0", "../../dm-0");
         t.File("/sys/class/block/dm-0/dm/name", "vg0-data\n");
       },
       "/dev/vda1 is held by dm-0 (vg0-data)"},
      {"only the module's own mounts",
       [](testing::SystemTree& t) {
         // The control case: mounts of both the module's own forms must not take the disk away
         // from it.
         t.File("/proc/mounts", std::string(kRootMount) +
                                    "/dev/vda1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n"
                                    "/dev/vda1 /nfs3.1 ext4 rw,relatime 0 0\n");
       },
       nullptr},
  };
}

// The disk is left out of every status, a repartition or a publication of
// it is refused as for a slot without disk, and it is named once.
TEST(ManagerSystemDisks, ADiskTheSystemUsesIsNeverListedNorTouched) {
  for (const Use& c : Uses()) {
    SCOPED_TRACE(c.name);
    CannedServer server;
    if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
    server.ExpectQuietSystem();
    // The tree has to change before the start, because even the first report must leave the disk
    // out.
    c.make(server.tree);
    server.Start();
    if (c.use == nullptr) {
      // Closing first ends the worker, so the last document read here is final.
      server.Close();
      auto reports = server.host.Documents(NK_KIND_DOCUMENT);
      ASSERT_FALSE(reports.empty());
      EXPECT_NE(reports.back().text.find("<Disk ID=\"3\" Name=\"/dev/vda\""), std::string::npos);
      EXPECT_FALSE(server.host.Logged(50, "is used by the system"));
      continue;
    }
    // Two repartitions and one publication, each awaited before the next is sent; the counts of
    // refusals below, 2 and 1, follow from this list.
    for (const char* request : {"<Disk ID=\"3\" Volumes=\"1\"/>", "<Disk ID=\"3\" Volumes=\"2\"/>",
                                "<Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"}) {
      ASSERT_TRUE(
          server.SendAndAwait(std::string("<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\">") +
                              request + "</NetworkStorage></Zorv>"));
    }
    server.Close();

    auto reports = server.host.Documents(NK_KIND_DOCUMENT);
    ASSERT_FALSE(reports.empty());
    const std::string line = std::string("Disk /dev/vda in slot 3 is used by the system (") +
                             c.use + "): it is not offered for storage";
    for (const auto& report : reports) {
      EXPECT_EQ(report.text.find("<Disk ID=\"3\""), std::string::npos) << report.text;
    }
    // Start-up and the three requests give the module several occasions to look at the disk, yet
    // the line may appear only once. For the first case it reads "Disk /dev/vda in slot 3 is used
    // by the system (/srv is mounted from /dev/vda2): it is not offered for storage".
    EXPECT_EQ(server.host.CountLogged(50, line), 1u) << line;
    EXPECT_EQ(server.host.CountLogged(75, "Disk '3' selected for repartitioning not found"), 2u);
    EXPECT_TRUE(server.host.Logged(
        50, "Invalid disk id '3', volume id '1' selected for storage configuration"));
    // The disk may not even be probed, so lsblk and blkid are ruled out along with the programs
    // that change it. The mount script itself may run, just not to unmount; the size check guards
    // calls without arguments.
    for (const Argv& argv : server.host.Programs()) {
      for (const char* program : {"lsblk", "parted", "scripts/rmfs.sh", "mkfs.ext4", "blkid"}) {
        EXPECT_NE(argv[0], program) << testing::FormatRuns({argv});
      }
      EXPECT_FALSE(argv.size() > 1 && argv[0] == "scripts/nkmount.sh" && argv[1] == "umount");
    }
    // The refused requests leave neither a preview nor a final status, only their log lines.
    EXPECT_TRUE(server.host.Documents(NK_KIND_OPERATION_STATUS).empty());
    EXPECT_TRUE(server.host.Unexpected().empty());
  }
}

// Once the system no longer uses the disk (/srv unmounted), it is a slot
// disk like any other.
TEST(ManagerSystemDisks, ADiskTheSystemNoLongerUsesIsListedAgain) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  server.ExpectQuietSystem();
  server.tree.File("/proc/mounts",
                   std::string(kRootMount) + "/dev/vda2 /srv ext4 rw,relatime 0 0\n");
  server.Start();
  // Only the root line remains, which unmounts /srv while the module is running. The request that
  // follows gives the worker a reason to read the table again.
  server.tree.File("/proc/mounts", kRootMount);
  ASSERT_TRUE(server.SendAndAwait(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"0\"/>"
      "</NetworkStorage></Zorv>"));
  server.Close();
  EXPECT_TRUE(server.host.Logged(25, "Disk /dev/vda in slot 3 is no longer used by the system"));
  auto reports = server.host.Documents(NK_KIND_DOCUMENT);
  ASSERT_FALSE(reports.empty());
  // Only the last report is checked, since those from before the unmount rightly lack the disk.
  EXPECT_NE(reports.back().text.find("<Disk ID=\"3\" Name=\"/dev/vda\""), std::string::npos);
  EXPECT_TRUE(server.host.Unexpected().empty());
}

}  // namespace
}  // namespace nk
