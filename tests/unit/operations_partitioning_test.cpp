// Splitting a disk into equal GPT partitions: the plan, parted's calls and
// the signature wipe of every new partition.
#include <gtest/gtest.h>

#include <chrono>

#include "host/log.h"
#include "ipc/pause.h"
#include "operations/partitioning.h"
#include "tests/support/counted_pauses.h"
#include "tests/support/golden.h"
#include "tests/support/test_host.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using testing::Argv;
using testing::TestHost;

using testing::CountedPauses;

// The tests script on TestHost the programs a partitioning run may start and how each one ends,
// then call the operation and compare what ran, what was logged and what became of the disk's
// volumes. PlanPartitions yields byte bounds; CreatePartitions labels the disk, then adds and
// wipes one partition after another; RunParted and RemoveFilesystem are also tested alone.
// Expectations have to be in place before the call. MakeDisk seeds volume 1, which lets a test
// tell whether the old volumes were kept or dropped.
Disk MakeDisk(const std::string& device, int32_t slot, uint32_t sizeGiB, uint32_t minVolumes,
              uint32_t maxVolumes) {
  Disk disk;
  disk.device = device;
  disk.slot = slot;
  disk.sizeGiB = sizeGiB;
  disk.minVolumes = minVolumes;
  disk.maxVolumes = maxVolumes;
  disk.volumes[1].device = device + "1";
  return disk;
}

// The disk's slot links in a fixture tree, the disk judged the slot's, and
// its partition links (parted makes them in the real system; here they
// stand from the start).
struct SlotDisk {
  SlotDisk(const std::string& name, int32_t slot, int partitions) {
    tree.AddSlotDisk(name, slot, partitions);
  }
  opstest::SystemTree tree;
};

// Both bounds are byte addresses, marked by the suffix B, and the end is the partition's last
// byte, not the one after it.
Argv Mkpart(const std::string& device, uint64_t start, uint64_t end) {
  return {"parted",
          "-sm",
          device,
          "mkpart",
          "primary",
          std::to_string(start) + "B",
          std::to_string(end) + "B"};
}

// The wipe names the partition by the disk's slot, not its device, and volumes count from 1: slot
// 3, volume 1 gives /dev/disk/by-slot/3-part1.
Argv Wipe(int32_t slot, int32_t volume) {
  return {"scripts/rmfs.sh",
          "/dev/disk/by-slot/" + std::to_string(slot) + "-part" + std::to_string(volume)};
}

TEST(PlanPartitions, WorkedExample) {
  TestHost host;
  std::vector<PartitionBounds> plan = PlanPartitions(3726, 1);
  ASSERT_EQ(plan.size(), 1u);
  // The limit is (3726 - 1) GiB - 17408 = 3999688276992. From 1 MiB on, 3814398 whole MiB fit
  // below it, which is 3999686197248 bytes, so the last byte is 1048576 + 3999686197248 - 1 =
  // 3999687245823. One MiB more would pass the limit.
  EXPECT_EQ(plan[0], PartitionBounds(1048576ull, 3999687245823ull));
  EXPECT_TRUE(host.Logged(
      kLogDetail, "sudo parted -sm /dev/sda unit b mkpart primary 1048576B 3999687245823B"));
}

TEST(PlanPartitions, EqualAlignedAdjacentPartitionsBelowTheEnd) {
  TestHost host;
  constexpr uint64_t kMiB = uint64_t(1) << 20;
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  struct Case {
    uint32_t sizeGiB;
    int32_t count;
  } cases[] = {{3726, 1}, {11176, 3}, {11176, 2}, {20480, 6}, {2, 1}, {7, 3}, {40960, 13}};
  for (const Case& c : cases) {
    std::vector<PartitionBounds> plan = PlanPartitions(c.sizeGiB, c.count);
    ASSERT_EQ(plan.size(), size_t(c.count)) << c.sizeGiB;
    // For 7 GiB the limit is 6 * 1073741824 - 17408 = 6442433536. A case of 1 GiB cannot be added
    // here: 0 - 17408 would wrap around in unsigned arithmetic.
    uint64_t lastAddress = (uint64_t(c.sizeGiB) - 1) * kGiB - 17408;
    uint64_t size = plan[0].second - plan[0].first + 1;
    EXPECT_EQ(plan[0].first, kMiB);
    EXPECT_EQ(size % kMiB, 0u) << c.sizeGiB;
    for (size_t k = 0; k < plan.size(); ++k) {
      EXPECT_EQ(plan[k].second - plan[k].first + 1, size) << c.sizeGiB << " part " << k + 1;
      if (k > 0) {
        // No gap and no overlap. As the first start and the size are multiples of 1 MiB, adjacency
        // also puts each later start on a MiB boundary.
        EXPECT_EQ(plan[k].first, plan[k - 1].second + 1);
      }
    }
    EXPECT_LT(plan.back().second, lastAddress) << c.sizeGiB;
    // No room for another partition of that size.
    EXPECT_GT(plan.back().second + size, lastAddress) << c.sizeGiB;
  }
  EXPECT_FALSE(host.Logged(kLogFailure, "Cannot create more"));
}

TEST(CreatePartitions, WorkedExampleRunsTheseVectors) {
  TestHost host;
  SlotDisk slot("sdb", 3, 1);
  CountedPauses pauses;
  Disk disk = MakeDisk("/dev/sdb", 3, 3726, 1, 1);
  host.Expect({"parted", "-sm", "/dev/sdb", "mklabel", "gpt"}).Exits(0);
  host.Expect(Mkpart("/dev/sdb", 1048576, 3999687245823)).Exits(0);
  host.Expect(Wipe(3, 1)).Prints("wiped").Exits(0);
  EXPECT_TRUE(CreatePartitions(disk, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  ASSERT_GE(host.Programs().size(), 2u);
  EXPECT_EQ(host.Programs()[0], (Argv{"parted", "-sm", "/dev/sdb", "mklabel", "gpt"}));
  EXPECT_EQ(host.Programs()[1],
            (Argv{"parted", "-sm", "/dev/sdb", "mkpart", "primary", "1048576B", "3999687245823B"}));
  testing::ExpectGolden("operations_partition_worked_example.txt",
                        testing::FormatRuns(host.Programs()));
  // The new label voids the old partitions: the list ends empty and is not filled with the new
  // ones.
  EXPECT_TRUE(disk.volumes.empty());
  // One wipe attempt brings one pause of 300 ms, even when it succeeds at once.
  EXPECT_EQ(pauses.count, 1);
  EXPECT_EQ(pauses.total(), std::chrono::milliseconds(300));
  EXPECT_TRUE(host.Logged(kLogProgress,
                          "Disk /dev/sdb Partition (1048576B,3999687245823B) added successfully"));
  EXPECT_TRUE(host.Logged(kLogProgress, "wiped"));
  for (const testing::Run& run : host.Runs()) EXPECT_EQ(run.mode, 10);
  EXPECT_TRUE(host.Documents().empty()) << "the caller reports the outcome";
}

TEST(CreatePartitions, ThreePartitionsEachWiped) {
  TestHost host;
  SlotDisk slot("sdc", 4, 3);
  CountedPauses pauses;
  Disk disk = MakeDisk("/dev/sdc", 4, 11176, 1, 3);
  host.Expect({"parted", "-sm", "/dev/sdc", "mklabel", "gpt"}).Exits(0);
  std::vector<PartitionBounds> plan = PlanPartitions(11176, 3);
  ASSERT_EQ(plan.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    host.Expect(Mkpart("/dev/sdc", plan[k].first, plan[k].second)).Exits(0);
    // Plan entries count from 0 and volumes from 1, so plan[k] is wiped as part k + 1.
    host.Expect(Wipe(4, k + 1)).Exits(0);
  }
  EXPECT_TRUE(CreatePartitions(disk, 3));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_partition_three.txt", testing::FormatRuns(host.Programs()));
  EXPECT_EQ(pauses.count, 3);
}

// The disk allows 2 to 6 partitions: 0 and -1 are not positive, 1 is below the minimum and 7 above
// the maximum. The count is checked before the label is written, so the seeded volume is still
// listed.
TEST(CreatePartitions, RefusedCountsRunNothing) {
  TestHost host;
  Disk disk = MakeDisk("/dev/sdb", 3, 20480, 2, 6);
  for (int32_t count : {0, -1, 1, 7}) {
    EXPECT_FALSE(CreatePartitions(disk, count)) << count;
  }
  EXPECT_TRUE(host.Logged(kLogSerious,
                          "invalid number of partitions 0 for disk /dev/sdb. (min,max) = (2,6) or "
                          "num_partition is not a positive integer number."));
  EXPECT_TRUE(host.Logged(kLogSerious, "invalid number of partitions 1 for disk"));
  EXPECT_TRUE(host.Logged(kLogSerious, "invalid number of partitions 7 for disk"));
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(disk.volumes.size(), 1u);
}

// The count of 1 is within the limits, so it is the size that is refused: (1 - 1) GiB leaves no
// room for a partition.
TEST(CreatePartitions, DiskOfOneGiBIsRefused) {
  TestHost host;
  Disk disk = MakeDisk("/dev/vda", 3, 1, 1, 1);
  EXPECT_FALSE(CreatePartitions(disk, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "Volume size 1 is invalid"));
  EXPECT_TRUE(host.Programs().empty());
}

// Until the label succeeds the volumes stay listed and no mkpart is tried. The two ways to fail
// are logged apart: a parted that ends with 1 as serious, with its exit code, and one that cannot
// be started as a failure, with the error code.
TEST(CreatePartitions, FailedLabelLeavesTheVolumes) {
  TestHost host;
  SlotDisk slot("vda", 3, 1);
  Disk disk = MakeDisk("/dev/vda", 3, 3726, 1, 1);
  host.Expect({"parted", "-sm", "/dev/vda", "mklabel", "gpt"})
      .PrintsError("Error: Partition(s) on /dev/vda are being used.\n")
      .Exits(1);
  EXPECT_FALSE(CreatePartitions(disk, 1));
  EXPECT_TRUE(host.Logged(kLogSerious, "Failed to 'mklabel gpt' for /dev/vda, Exit Code: 1"));
  EXPECT_FALSE(host.Logged(kLogSerious, "being used")) << "parted's output is not logged";
  EXPECT_EQ(disk.volumes.size(), 1u);

  host.Expect({"parted", "-sm", "/dev/vda", "mklabel", "gpt"}).FailsToStart(2);
  EXPECT_FALSE(CreatePartitions(disk, 1));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Failed to execute 'parted' mklabel for /dev/vda. Error code: 2"));
  EXPECT_EQ(disk.volumes.size(), 1u);
  EXPECT_EQ(host.Programs().size(), 2u);
}

// CreatePartitions stops at the first mkpart that fails and never tries the third. Nothing is
// rolled back: no program undoes the label or partition 1, and the old volumes are dropped
// although the result is false.
TEST(CreatePartitions, SecondOfThreeFailsAfterOneWasMadeAndWiped) {
  TestHost host;
  SlotDisk slot("vda", 5, 3);
  CountedPauses pauses;
  Disk disk = MakeDisk("/dev/vda", 5, 11176, 1, 3);
  std::vector<PartitionBounds> plan = PlanPartitions(11176, 3);
  host.ExpectCapture("parted-mklabel");
  host.Expect(Mkpart("/dev/vda", plan[0].first, plan[0].second)).Exits(0);
  host.Expect(Wipe(5, 1)).Exits(0);
  host.Expect(Mkpart("/dev/vda", plan[1].first, plan[1].second))
      .ReplaysCapture("parted-mkpart-overlap");
  EXPECT_FALSE(CreatePartitions(disk, 3));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(host.Programs().size(), 4u);
  EXPECT_TRUE(disk.volumes.empty());
  EXPECT_TRUE(host.Logged(kLogSerious, "Failed to add partition (" + std::to_string(plan[1].first) +
                                           "B, " + std::to_string(plan[1].second) +
                                           "B) to disk /dev/vda"));
  EXPECT_EQ(pauses.count, 1);

  // A second partition that cannot be started stops the same way.
  host.ClearRecords();
  host.ExpectCapture("parted-mklabel");
  host.Expect(Mkpart("/dev/vda", plan[0].first, plan[0].second)).Exits(0);
  host.Expect(Wipe(5, 1)).Exits(0);
  host.Expect(Mkpart("/dev/vda", plan[1].first, plan[1].second)).FailsToStart(12);
  // The first round has already emptied disk.volumes, yet the same programs run: the work does not
  // depend on the listed volumes.
  EXPECT_FALSE(CreatePartitions(disk, 3));
  EXPECT_EQ(host.Programs().size(), 4u);
}

// A wipe that keeps failing uses up its attempts but does not fail the operation: the partition
// was made, so the result is true.
TEST(CreatePartitions, WipeIsTriedNineTimesThenGivenUp) {
  TestHost host;
  SlotDisk slot("sdb", 3, 1);
  CountedPauses pauses;
  Disk disk = MakeDisk("/dev/sdb", 3, 3726, 1, 1);
  host.Expect({"parted", "-sm", "/dev/sdb", "mklabel", "gpt"}).Exits(0);
  host.Expect(Mkpart("/dev/sdb", 1048576, 3999687245823)).Exits(0);
  host.Expect(Wipe(3, 1)).PrintsError("busy").Exits(1).Times(9);
  EXPECT_TRUE(CreatePartitions(disk, 1));
  // 1 mklabel + 1 mkpart + 9 wipes = 11 programs, and a pause for each attempt gives 9 * 300 =
  // 2700 ms.
  EXPECT_EQ(host.Programs().size(), 11u);
  EXPECT_EQ(pauses.count, 9);
  EXPECT_EQ(pauses.total(), std::chrono::milliseconds(2700));
  EXPECT_TRUE(host.Unexpected().empty());
}

TEST(CreatePartitions, WipeStopsAtTheFirstSuccess) {
  TestHost host;
  SlotDisk slot("sdb", 3, 1);
  CountedPauses pauses;
  Disk disk = MakeDisk("/dev/sdb", 3, 3726, 1, 1);
  host.Expect({"parted", "-sm", "/dev/sdb", "mklabel", "gpt"}).Exits(0);
  host.Expect(Mkpart("/dev/sdb", 1048576, 3999687245823)).Exits(0);
  // A wipe that cannot be started counts as a failed attempt, just like a nonzero exit, so the
  // third try is the last: 2 parted runs + 3 wipes = 5 programs.
  host.Expect(Wipe(3, 1)).FailsToStart(2);
  host.Expect(Wipe(3, 1)).Exits(1);
  host.Expect(Wipe(3, 1)).Exits(0);
  EXPECT_TRUE(CreatePartitions(disk, 1));
  EXPECT_EQ(host.Programs().size(), 5u);
  EXPECT_EQ(pauses.count, 3);
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "failed to remove filesystem: /dev/disk/by-slot/3-part1. Status: 2"));
}

TEST(RunParted, ArgumentsAndOutput) {
  TestHost host;
  SlotDisk slot("vda", 3, 1);
  Disk disk = MakeDisk("/dev/vda", 3, 1, 1, 1);
  // Preset to values that the refusal has to overwrite, with -1 and an empty string, so that a
  // caller never sees the result of an earlier run.
  int32_t exitCode = 7;
  std::string output = "old";
  EXPECT_FALSE(RunParted(disk, kPartedMkpart, {"1048576B"}, exitCode, output));
  EXPECT_EQ(exitCode, -1);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Parted  mkpart expects 2 arguments. Failed to execute for /dev/vda."));
  EXPECT_FALSE(RunParted(disk, 5, {}, exitCode, output));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Unsupported operation 5 for executing 'parted' on /dev/vda."));
  EXPECT_TRUE(host.Programs().empty());

  host.ExpectCapture("parted-mkpart-beyond");
  // The result tells whether parted ran, not whether it succeeded. Here it is true while exitCode
  // is 1 and output holds the error text, so a caller has to check exitCode as well.
  EXPECT_TRUE(RunParted(disk, kPartedMkpart, {"1073741824B", "2147483647B"}, exitCode, output));
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(output, "Error: The location 1073741824B is outside of the device /dev/vda.\n");

  host.Expect({"parted", "-sm", "/dev/vda", "mklabel", "gpt"}).Prints("out").PrintsError("err ");
  // The caller's arguments are dropped for mklabel; the command still ends in gpt. In output the
  // error text comes before the standard output: "err " + "out".
  EXPECT_TRUE(RunParted(disk, kPartedMklabel, {"ignored"}, exitCode, output));
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(output, "err out");
}

// The script's output is logged as progress on success and failure alike, so only the result tells
// the two apart.
TEST(RemoveFilesystem, ResultIsTheExitStatus) {
  TestHost host;
  SlotDisk slot("sdb", 3, 2);
  host.Expect(Wipe(3, 1)).Prints("signatures removed").Exits(0);
  host.Expect(Wipe(3, 2)).Prints("no such device").Exits(1);
  Disk disk = MakeDisk("/dev/sdb", 3, 3726, 1, 2);
  EXPECT_TRUE(RemoveFilesystem(disk, 1));
  EXPECT_TRUE(host.Logged(kLogProgress, "signatures removed"));
  EXPECT_FALSE(RemoveFilesystem(disk, 2));
  EXPECT_TRUE(host.Logged(kLogProgress, "no such device"));
  EXPECT_EQ(host.Runs()[0].mode, 10);
}

}  // namespace
}  // namespace nk
