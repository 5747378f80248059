// Discovery of slot disks through /dev/disk/by-slot/ and the merge into the
// inventory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/storage_manager.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace {

using testing::SystemTree;
using testing::TestHost;

// A server whose OS is on sda, with the given data disks already in /dev.
class ManagerDiscovery : public ::testing::Test {
 protected:
  // The device nodes are plain empty files, so a slot link resolves only when its target is in
  // this list. sdx and sdx1 are absent, which is what makes links to them broken in the tests
  // below.
  ManagerDiscovery() {
    for (const char* node : {"sda", "sda1", "sdb", "sdb1", "sdb2", "sdc", "sdc1", "sdd", "sdd1"}) {
      tree.File(std::string("/dev/") + node);
    }
    // The OS disk is set by hand instead of through FindOsDisk, so no findmnt run has to be
    // expected here. Both fields are needed: the one device and the list of whole disks.
    manager.osDevice = "/dev/sda";
    manager.osDevices = {"/dev/sda"};
  }
  // The link text is relative, as udev writes it: from /dev/disk/by-slot two steps up lead to
  // /dev, so node sdb becomes ../../sdb and resolves to /dev/sdb.
  void Slot(const std::string& name, const std::string& node) {
    tree.Link("/dev/disk/by-slot/" + name, "../../" + node);
  }
  // Lists the partition numbers in map order, so callers compare with an ascending list. An
  // unknown slot makes at() throw, which fails the test.
  std::vector<int32_t> Volumes(int32_t slot) {
    std::vector<int32_t> numbers;
    for (const auto& volume : manager.disks.at(slot).volumes) numbers.push_back(volume.first);
    return numbers;
  }

  TestHost host;
  SystemTree tree;
  StorageManager manager;
};

TEST_F(ManagerDiscovery, FindsSlotDisksWithTheirPartitionsAndSkipsTheOsDisk) {
  Slot("1", "sda");
  Slot("1-part1", "sda1");
  Slot("2", "sdb");
  Slot("2-part1", "sdb1");
  Slot("2-part2", "sdb2");
  // Neither name has the accepted form: a1 does not start with a number and 2-part carries no
  // partition number. If either were taken, sdc would show up as a disk or as a volume of slot 2.
  tree.Link("/dev/disk/by-slot/a1", "../../sdc");
  tree.Link("/dev/disk/by-slot/2-part", "../../sdc");
  tree.Link("/dev/disk/by-slot/7-part1", "../../sdd1");  // no disk link for slot 7
  EXPECT_TRUE(manager.DiscoverDisks());

  ASSERT_EQ(manager.disks.size(), 1u);
  const Disk& disk = manager.disks.at(2);
  EXPECT_EQ(disk.device, "/dev/sdb");
  EXPECT_EQ(disk.slot, 2);
  EXPECT_EQ(disk.state, kNew);
  // Discovery reads links only. Size, volume type and oplocks stay at their unset values until the
  // inventory fills them in, and no program is run.
  EXPECT_EQ(disk.sizeGiB, 0u);
  ASSERT_EQ(Volumes(2), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(disk.volumes.at(1).device, "/dev/sdb1");
  EXPECT_EQ(disk.volumes.at(2).device, "/dev/sdb2");
  EXPECT_EQ(disk.volumes.at(2).type, kVolumeUnknown);
  EXPECT_EQ(disk.volumes.at(2).oplocks, kOplocksUnset);
  EXPECT_TRUE(host.Logged(0, "The disk /dev/sdb is added"));
  EXPECT_TRUE(host.Logged(0, "This is an OS disk /dev/disk/by-slot/1 - /dev/sda"));
  EXPECT_TRUE(host.Programs().empty());
}

// The text "1" also starts "11-part1", so a plain prefix match would give slot 1 a volume from
// sdc. Slot 1 must end with exactly one volume, the one on sdb.
TEST_F(ManagerDiscovery, SlotNumbersArePrefixesOnlyOfTheirOwnPartitions) {
  Slot("1", "sdb");
  Slot("1-part1", "sdb1");
  Slot("11", "sdc");
  Slot("11-part1", "sdc1");
  manager.DiscoverDisks();
  ASSERT_EQ(manager.disks.size(), 2u);
  EXPECT_EQ(manager.disks.at(1).volumes.at(1).device, "/dev/sdb1");
  EXPECT_EQ(manager.disks.at(11).volumes.at(1).device, "/dev/sdc1");
  EXPECT_EQ(manager.disks.at(1).volumes.size(), 1u);
}

TEST_F(ManagerDiscovery, BrokenAndOutOfRangeLinksAreSkipped) {
  Slot("4", "sdx");  // resolves to nothing
  // This number exceeds the int32_t range (2147483647). It is skipped without a log line, as the
  // count of two messages at the end confirms.
  Slot("99999999999", "sdb");
  Slot("3", "sdc");
  Slot("3-part1", "sdx1");  // a partition that cannot be resolved: silently left out
  manager.DiscoverDisks();
  ASSERT_EQ(manager.disks.size(), 1u);
  EXPECT_TRUE(manager.disks.at(3).volumes.empty());
  EXPECT_TRUE(host.Logged(50, "Error resolving symlink /dev/disk/by-slot/4 \n"));
  EXPECT_EQ(host.Logs().size(), 2u);  // that and "The disk /dev/sdc is added"
}

TEST_F(ManagerDiscovery, UnknownOsDiskRefusesEveryDiskAndDeletesKnownOnes) {
  Slot("2", "sdb");
  manager.DiscoverDisks();
  ASSERT_EQ(manager.disks.size(), 1u);
  // With no OS disk known, the link of slot 2 still resolves but the disk is refused. The merge
  // then sees slot 2 as missing and marks the known entry deleted.
  manager.osDevice.clear();
  manager.osDevices.clear();
  EXPECT_FALSE(manager.DiscoverDisks()) << "a deletion alone is no change";
  EXPECT_EQ(manager.disks.at(2).state, kDeleted);
  EXPECT_TRUE(host.Logged(
      0, "Cannot add disk /dev/disk/by-slot/2 because it might be OS drive, check errors above"));
}

TEST_F(ManagerDiscovery, MissingDirectoryDeletesEveryKnownDisk) {
  Slot("2", "sdb");
  manager.DiscoverDisks();
  // An unreadable directory counts as an empty scan: the entry stays in the map with state
  // kDeleted and is not erased.
  tree.Remove("/dev/disk/by-slot");
  EXPECT_FALSE(manager.DiscoverDisks());
  EXPECT_EQ(manager.disks.at(2).state, kDeleted);
  EXPECT_TRUE(host.Logged(75, "cannot enumerate /dev/disk/by-slot/ "));
}

TEST_F(ManagerDiscovery, ChangesBetweenScansAreMerged) {
  Slot("2", "sdb");
  Slot("2-part1", "sdb1");
  Slot("3", "sdc");
  EXPECT_TRUE(manager.DiscoverDisks());
  // What the inventory fills in survives an unchanged scan.
  manager.disks.at(2).sizeGiB = 100;
  manager.disks.at(2).volumes.at(1).type = kVolumeSamba;
  EXPECT_FALSE(manager.DiscoverDisks());
  // The first scan left the disk as kNew. A second scan with the same device and volumes turns
  // that into kUnchanged and returns false.
  EXPECT_EQ(manager.disks.at(2).state, kUnchanged);
  EXPECT_EQ(manager.disks.at(2).sizeGiB, 100u);
  EXPECT_EQ(manager.disks.at(2).volumes.at(1).type, kVolumeSamba);

  // A new partition: the volume map is taken over, with discovery's values.
  Slot("2-part2", "sdb2");
  EXPECT_TRUE(manager.DiscoverDisks());
  EXPECT_EQ(manager.disks.at(2).state, kChanged);
  EXPECT_EQ(Volumes(2), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(manager.disks.at(2).volumes.at(1).type, kVolumeUnknown);
  EXPECT_EQ(manager.disks.at(3).state, kUnchanged);

  // The slot link of 3 now points at another disk.
  tree.Remove("/dev/disk/by-slot/3");
  Slot("3", "sdd");
  EXPECT_TRUE(manager.DiscoverDisks());
  // The slot number is the key, so another device behind the same slot is a change of that entry,
  // not a deletion plus an addition.
  EXPECT_EQ(manager.disks.at(3).state, kChanged);
  EXPECT_EQ(manager.disks.at(3).device, "/dev/sdd");

  // Slot 3 goes away and comes back.
  tree.Remove("/dev/disk/by-slot/3");
  EXPECT_FALSE(manager.DiscoverDisks());
  EXPECT_EQ(manager.disks.at(3).state, kDeleted);
  Slot("3", "sdd");
  EXPECT_FALSE(manager.DiscoverDisks()) << "same device and volumes as before it left";
  // The deleted entry is still there to compare with. Its device and volumes match, so the scan
  // reports no change, yet the state goes from kDeleted back to kNew.
  EXPECT_EQ(manager.disks.at(3).state, kNew);
}

TEST(ManagerMergeDisks, NewDisksAreAddedAndMissingOnesDeleted) {
  StorageManager manager;
  Disk known;
  known.device = "/dev/sdb";
  known.slot = 2;
  known.state = kUnchanged;
  manager.disks[2] = known;
  Disk deleted = known;
  deleted.slot = 5;
  deleted.device = "/dev/sde";
  deleted.state = kDeleted;
  manager.disks[5] = deleted;

  // The scan result holds slot 3 only. Slot 2 is therefore newly missing, while slot 5 was already
  // deleted and has to stay so.
  std::map<int32_t, Disk> found;
  Disk fresh;
  fresh.device = "/dev/sdc";
  fresh.slot = 3;
  found[3] = fresh;
  EXPECT_TRUE(manager.MergeDisks(found));
  EXPECT_EQ(manager.disks.at(2).state, kDeleted);
  EXPECT_EQ(manager.disks.at(3).state, kNew);
  EXPECT_EQ(manager.disks.at(5).state, kDeleted);

  // An empty scan deletes slot 3 as well, and the result is false because deletions alone do not
  // count as a change.
  EXPECT_FALSE(manager.MergeDisks({}));
  for (const auto& disk : manager.disks) EXPECT_EQ(disk.second.state, kDeleted) << disk.first;
}

}  // namespace
}  // namespace nk
