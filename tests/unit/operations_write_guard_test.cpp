// Every program that writes to a slot disk (parted, the signature wipe,
// mkfs.ext4, a tgt backing store) runs only on the device the slot's link
// leads to at that moment, and only on the disk the storage manager judged
// the slot to hold. Anything else is refused before the program runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/log.h"
#include "operations/filesystem.h"
#include "operations/iscsi_targets.h"
#include "operations/partitioning.h"
#include "operations/write_guard.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

// What the system looks like when a write comes. partitionOnly: only writes
// to a partition are concerned (the whole disk is still the judged one).
struct Situation {
  const char* name;
  std::function<void(SystemTree&)> make;
  const char* why;
  bool partitionOnly;
};

std::vector<Situation> Situations() {
  return {
      {"the slot's link is gone", [](SystemTree& t) { t.Remove("/dev/disk/by-slot/3"); },
       "/dev/disk/by-slot/3 leads nowhere (no disk in slot 3)", false},
      {"the slot's link leads to another disk",
       [](SystemTree& t) {
         t.Remove("/dev/disk/by-slot/3");
         t.AddNode("/dev/sdc");
         t.Link("/dev/disk/by-slot/3", "../../sdc");
       },
       "/dev/disk/by-slot/3 leads to /dev/sdc", false},
      {"the slot was never judged", [](SystemTree& t) { t.judged.Forget(3); },
       "slot 3 holds no judged disk", false},
      {"the slot was judged to hold another device",
       [](SystemTree& t) { t.judged.Hold(3, "/dev/sdc"); },
       "slot 3 was judged to hold /dev/sdc, not /dev/sdb", false},
      {"the partition link is gone", [](SystemTree& t) { t.Remove("/dev/disk/by-slot/3-part1"); },
       "/dev/disk/by-slot/3-part1 leads nowhere", true},
      {"the partition link leads to another disk's partition",
       [](SystemTree& t) {
         t.Remove("/dev/disk/by-slot/3-part1");
         t.AddNode("/dev/sdc1");
         t.Link("/dev/disk/by-slot/3-part1", "../../sdc1");
       },
       "/dev/disk/by-slot/3-part1 leads to /dev/sdc1, which is no partition of /dev/sdb", true},
  };
}

// One kind of write: what it runs when admitted, the log line's program and
// path, and the final status it reports when refused (0: none).
struct Writer {
  const char* name;
  std::function<void(TestHost&)> admitted;  // the expectations of its run
  std::function<bool(Disk&, CSystemConfig&)> write;
  const char* program;
  const char* path;
  const char* refusedStatus;
  bool wholeDisk;
};

std::vector<Writer> Writers() {
  return {
      {"parted",
       [](TestHost& host) {
         host.Expect({"parted", "-sm", "/dev/sdb", "mklabel", "gpt"}).Exits(0);
       },
       [](Disk& disk, CSystemConfig&) {
         int32_t exitCode = 0;
         std::string output;
         return RunParted(disk, kPartedMklabel, {}, exitCode, output) && exitCode == 0;
       },
       "parted", "/dev/sdb", nullptr, true},
      {"the signature wipe",
       [](TestHost& host) {
         host.Expect({"scripts/rmfs.sh", "/dev/disk/by-slot/3-part1"}).Exits(0);
       },
       [](Disk& disk, CSystemConfig&) { return RemoveFilesystem(disk, 1); }, "scripts/rmfs.sh",
       "/dev/disk/by-slot/3-part1", nullptr, false},
      {"mkfs.ext4",
       [](TestHost& host) {
         host.Expect({"mkfs.ext4", "-F", "-L", "/mnt/zorv/3.1", "/dev/disk/by-slot/3-part1", "-q"})
             .Exits(0);
       },
       [](Disk& disk, CSystemConfig&) { return FormatVolume(disk, 1); }, "mkfs.ext4",
       "/dev/disk/by-slot/3-part1", "volume 3.1: -6", false},
      {"a new iSCSI target",
       [](TestHost& host) {
         ExpectTargetsWrite(host, {{"iqn.vozizoduvivod:disk3.vol1.abc123",
                                    "/dev/disk/by-slot/3-part1", "10.0.0.5"}});
         host.Expect({"scripts/rmfs.sh", "/dev/disk/by-slot/3-part1"}).Exits(0);
         host.Expect({"tgt-admin", "--execute", "--force"}).Exits(0);
         host.Expect({"tgt-admin", "-s"})
             .Prints(TargetListing("1", "iqn.vozizoduvivod:disk3.vol1.abc123",
                                   "/dev/disk/by-slot/3-part1", "10.0.0.5"))
             .Exits(0);
       },
       [](Disk& disk, CSystemConfig& config) {
         return AddIscsiTarget(disk, config, "10.0.0.5", 1);
       },
       "tgt-admin", "/dev/disk/by-slot/3-part1", "volume 3.1: -13", false},
  };
}

TEST(WriteGuard, EveryWriteRunsOnlyOnTheDiskJudgedWhereTheLinkLeadsNow) {
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.name);
    {
      SCOPED_TRACE("admitted");
      TestHost host;
      SystemTree tree;
      tree.AddSlotDisk();
      Disk disk = SlotDisk(2);
      CSystemConfig config = ReadConfig();
      writer.admitted(host);
      EXPECT_TRUE(writer.write(disk, config));
      EXPECT_FALSE(host.Programs().empty());
      EXPECT_TRUE(host.Unexpected().empty());
      EXPECT_FALSE(host.Logged(kLogFailure, "Refusing to run"));
      EXPECT_GE(tree.judged.Writes(3), 1);
    }
    for (const Situation& situation : Situations()) {
      SCOPED_TRACE(situation.name);
      TestHost host;
      SystemTree tree;
      tree.AddSlotDisk();
      Disk disk = SlotDisk(2);
      CSystemConfig config = ReadConfig();
      situation.make(tree);
      if (situation.partitionOnly && writer.wholeDisk) {
        // The whole disk is still the one judged in the slot.
        writer.admitted(host);
        EXPECT_TRUE(writer.write(disk, config));
        EXPECT_TRUE(host.Unexpected().empty());
        continue;
      }
      EXPECT_FALSE(writer.write(disk, config));
      EXPECT_TRUE(host.Programs().empty()) << testing::FormatRuns(host.Programs());
      EXPECT_TRUE(host.Logged(kLogFailure, std::string("Refusing to run ") + writer.program +
                                               " on " + writer.path + ": " + situation.why));
      std::vector<std::string> statuses = Statuses(host);
      if (writer.refusedStatus != nullptr) {
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), writer.refusedStatus);
      }
      EXPECT_EQ(tree.judged.Writes(3), 0);
    }
  }
}

// A path given to the program that leads elsewhere than the partition link
// does is refused, whatever the link says.
TEST(WriteGuard, APathThatLeadsElsewhereThanTheLinkIsRefused) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();
  Disk disk = SlotDisk(2);
  EXPECT_TRUE(MayWritePartition(disk, 1, "/dev/sdb1", "tgt-admin"));
  EXPECT_FALSE(MayWritePartition(disk, 1, "/dev/sdb2", "tgt-admin"));
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Refusing to run tgt-admin on /dev/sdb2: /dev/sdb2 leads to /dev/sdb2, "
                          "not to /dev/sdb1 where /dev/disk/by-slot/3-part1 leads"));
  EXPECT_FALSE(MayWritePartition(disk, 1, "/dev/gone1", "tgt-admin"));
  EXPECT_TRUE(host.Logged(kLogFailure, "/dev/gone1 leads to nothing"));
  EXPECT_TRUE(host.Programs().empty());
}

}  // namespace
}  // namespace nk
