// The operating-system disk: every shape of root device leads to the whole
// disks under it, and those disks never enter the inventory.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager/storage_manager.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace {

using testing::Argv;
using testing::SystemTree;
using testing::TestHost;

// The exact command FindOsDisk must run: -n drops the header and -o SOURCE leaves just the source
// of the root mount, so the output is one line.
const Argv kFindmnt = {"findmnt", "-n", "-o", "SOURCE", "/"};

// One kind of root file system: build lays out the block devices, source is what findmnt then
// answers, and osDisks is the expected result in its expected order.
struct RootShape {
  const char* name;
  const char* source;  // what findmnt prints
  std::function<void(SystemTree&)> build;
  std::vector<std::string> osDisks;  // empty: cannot be resolved
};

// Every shape also has the data disk sdc in slot 3, and the OS disks have
// slot links of their own (slots 1 and 2) as a misconfigured server might.
void DataDisk(SystemTree& tree) {
  // sdc is never part of a root shape, so it has to be the one disk left in the inventory whenever
  // the OS disk is found.
  tree.BlockDisk("sdc");
  tree.BlockPartition("sdc", "sdc1", 1);
  tree.Link("/dev/disk/by-slot/3", "../../sdc");
  tree.Link("/dev/disk/by-slot/3-part1", "../../sdc1");
}

std::vector<RootShape> Shapes() {
  return {
      {"partition of a SCSI disk",
       "/dev/sda1\n",
       [](SystemTree& t) {
         t.BlockDisk("sda");
         t.BlockPartition("sda", "sda1", 1);
       },
       {"/dev/sda"}},
      {"whole SCSI disk", "/dev/sda\n", [](SystemTree& t) { t.BlockDisk("sda"); }, {"/dev/sda"}},
      {"NVMe partition",
       "/dev/nvme0n1p2\n",
       [](SystemTree& t) {
         // The partition suffix here is p2, so cutting trailing digits from the name would leave
         // nvme0n1p, which is no device. The tree gives the parent through the directory that
         // encloses the partition's.
         t.BlockDisk("nvme0n1");
         t.BlockPartition("nvme0n1", "nvme0n1p2", 2);
       },
       {"/dev/nvme0n1"}},
      {"MMC partition",
       "/dev/mmcblk0p1\n",
       [](SystemTree& t) {
         t.BlockDisk("mmcblk0");
         t.BlockPartition("mmcblk0", "mmcblk0p1", 1);
       },
       {"/dev/mmcblk0"}},
      {"LVM over two disks",
       "/dev/mapper/vg0-root\n",
       [](SystemTree& t) {
         t.BlockDisk("sda");
         t.BlockPartition("sda", "sda2", 2);
         t.BlockDisk("sdb");
         t.BlockPartition("sdb", "sdb1", 1);
         // The stack has two lower partitions on different disks, so the search must follow both:
         // sda2 to sda and sdb1 to sdb.
         t.BlockStack("dm-0", {"sda2", "sdb1"});
         // findmnt names the mapper link, while the block-device tree knows the device as dm-0.
         // The link must be resolved before the lookup.
         t.Link("/dev/mapper/vg0-root", "../dm-0");
       },
       {"/dev/sda", "/dev/sdb"}},
      {"md RAID1",
       "/dev/md0\n",
       [](SystemTree& t) {
         t.BlockDisk("sda");
         t.BlockPartition("sda", "sda1", 1);
         t.BlockDisk("sdb");
         t.BlockPartition("sdb", "sdb1", 1);
         t.BlockStack("md0", {"sda1", "sdb1"});
       },
       {"/dev/sda", "/dev/sdb"}},
      {"LVM on a partitioned RAID",
       "/dev/mapper/vg0-root\n",
       [](SystemTree& t) {
         t.BlockDisk("sda");
         t.BlockDisk("sdb");
         // Stacks and partitions alternate here: vg0-root is dm-3, dm-3 lies on md127p1, that is a
         // partition of md127, and md127 lies on sda and sdb. One step up or down is not enough.
         t.BlockStack("md127", {"sda", "sdb"});
         t.BlockPartition("md127", "md127p1", 1);
         t.BlockStack("dm-3", {"md127p1"});
         t.Link("/dev/mapper/vg0-root", "../dm-3");
       },
       {"/dev/sda", "/dev/sdb"}},
      {"btrfs subvolume",
       "/dev/sda2[/@]\n",
       [](SystemTree& t) {
         // findmnt appends the subvolume in brackets, so [/@] must be cut off before /dev/sda2 can
         // be looked up.
         t.BlockDisk("sda");
         t.BlockPartition("sda", "sda2", 2);
       },
       {"/dev/sda"}},
      {"overlay", "overlay\n", [](SystemTree& t) { t.BlockDisk("sda"); }, {}},
      {"network root", "server:/exports/root\n", [](SystemTree&) {}, {}},
      {"tmpfs", "tmpfs\n", [](SystemTree&) {}, {}},
      {"device node without block-device entry",
       "/dev/root\n",
       [](SystemTree& t) { t.File("/dev/root"); },
       {}},
      {"stack whose lower device is unknown",
       "/dev/md0\n",
       [](SystemTree& t) {
         // sdz has no block-device entry. Although sda could be resolved, the expected list is
         // empty: a partial answer would let the other OS disk pass as a data disk.
         t.BlockDisk("sda");
         t.BlockStack("md0", {"sda", "sdz"});
       },
       {}},
  };
}

TEST(ManagerOsDisk, EveryRootShapeLeadsToTheDisksUnderIt) {
  for (const RootShape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    // Host and tree are new for each shape, so expectations, logs and links of one shape cannot
    // leak into the next.
    TestHost host;
    SystemTree tree;
    shape.build(tree);
    DataDisk(tree);
    // These links are made even for shapes without sda, such as the NVMe one. There they dangle
    // and must be skipped like other broken links.
    tree.Link("/dev/disk/by-slot/1", "../../sda");
    tree.Link("/dev/disk/by-slot/1-part1", "../../sda1");
    if (testing::Exists(tree.Local("/dev/sdb"))) {
      tree.Link("/dev/disk/by-slot/2", "../../sdb");
    }
    host.Expect(kFindmnt).Prints(shape.source).Exits(0);

    StorageManager manager;
    manager.FindOsDisk();
    // The vectors are compared in order, so sda has to come before sdb. osDevice is later expected
    // to be the first element.
    EXPECT_EQ(manager.osDevices, shape.osDisks);
    ASSERT_EQ(host.Runs().size(), 1u);
    EXPECT_EQ(host.Runs()[0].mode, 2) << "findmnt runs as a query";

    manager.DiscoverDisks();
    if (shape.osDisks.empty()) {
      EXPECT_TRUE(manager.osDevice.empty());
      EXPECT_TRUE(host.Logged(75, "Cannot define OS location."));
      EXPECT_TRUE(manager.disks.empty()) << "no disk is offered while the OS disk is unknown";
      // The checks below call front() on the expected list, which must not happen when it is
      // empty.
      continue;
    }
    EXPECT_EQ(manager.osDevice, shape.osDisks.front());
    for (const std::string& disk : shape.osDisks) {
      EXPECT_TRUE(host.Logged(25, "OS is located on " + disk + ".")) << disk;
      EXPECT_EQ(manager.IsOsDisk(disk), kIsOsDisk) << disk;
    }
    EXPECT_EQ(manager.IsOsDisk("/dev/sdc"), kNotOsDisk);
    // Slots 1 and 2 point at OS disks or at nothing, so slot 3 alone remains.
    ASSERT_EQ(manager.disks.size(), 1u) << "only the data disk";
    EXPECT_EQ(manager.disks.begin()->first, 3);
    EXPECT_EQ(manager.disks.begin()->second.device, "/dev/sdc");
    if (shape.osDisks.front() == "/dev/sda") {
      EXPECT_TRUE(host.Logged(0, "This is an OS disk /dev/disk/by-slot/1 - /dev/sda"));
    }
  }
}

TEST(ManagerOsDisk, CapturedWholeDiskRootIsRecognised) {
  TestHost host;
  SystemTree tree;
  // The disk has no partition, so the root source is the whole disk itself and needs no step to a
  // parent.
  tree.BlockDisk("vdc");
  host.ExpectCapture("findmnt-root");
  StorageManager manager;
  manager.FindOsDisk();
  EXPECT_EQ(manager.osDevice, "/dev/vdc");
  EXPECT_TRUE(host.Logged(25, "OS is located on /dev/vdc."));
}

// Each way findmnt can fail has its own message, and all end in the same state. Exit code 1 is
// logged as 1, but signal 9 is logged as 2304, that is 9 * 256.
TEST(ManagerOsDisk, FindmntFailuresLeaveTheOsDiskUnknown) {
  struct Case {
    const char* name;
    std::function<void(testing::Expectation&)> answer;
    const char* message;
  } cases[] = {
      {"not started", [](testing::Expectation& e) { e.FailsToStart(2); },
       "Failed to execute findmnt, status: 2 "},
      {"exit 1", [](testing::Expectation& e) { e.PrintsError("findmnt: bad usage\n").Exits(1); },
       "Findmnt returned error: 1 - findmnt: bad usage\n"},
      {"killed", [](testing::Expectation& e) { e.KilledBy(9); }, "Findmnt returned error: 2304 - "},
      {"prints nothing", [](testing::Expectation& e) { e.Exits(0); },
       "Findmnt returned empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    SystemTree tree;
    c.answer(host.Expect(kFindmnt));
    StorageManager manager;
    manager.FindOsDisk();
    EXPECT_TRUE(manager.osDevice.empty());
    // The answer is kOsDiskUnknown and not kNotOsDisk, so a caller can tell an unresolved OS disk
    // from a disk cleared for use.
    EXPECT_EQ(manager.IsOsDisk("/dev/sda"), kOsDiskUnknown);
    EXPECT_TRUE(host.Logged(75, c.message));
  }
}

}  // namespace
}  // namespace nk
