// lsblk's listing of a disk: splitting into rows and fields, the size of a
// disk and the number of volumes it may hold.
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/block_rows.h"
#include "operations/volume_limits.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

using testing::TestHost;

// The order of the -o list fixes the field indexes used below: 0 is TYPE, 3 UUID, 5 LABEL and 6
// MOUNTPOINT. Raw output (-r) writes a blank inside a value as \x20, so a plain blank is a
// separator.
const testing::Argv kLsblk{"lsblk", "-bnr", "-o", "TYPE,NAME,SIZE,UUID,FSTYPE,LABEL,MOUNTPOINT",
                           "/dev/vda"};

// Fields are split at every single blank, not at runs of blanks. The disk line has two blanks
// between its three values and four at its end, six in all, which makes seven fields. Treating a
// run as one separator would move a later mount point into the UUID column.
TEST(ParseBlockRows, EmptyColumnsKeepTheirPlace) {
  // A disk row with four empty columns (the line ends in four blanks) and a
  // partition row with every column set.
  std::vector<BlockRow> rows = ParseBlockRows(
      "disk sdb 4000787030016    \n"
      "part sdb1 4000785964544 55b05614-fc7a-4e2f-8349-776805a3bccb ext4 /mnt/zorv/3.1 "
      "/mnt/zorv/3.1\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (BlockRow{"disk", "sdb", "4000787030016", "", "", "", ""}));
  EXPECT_EQ(rows[1],
            (BlockRow{"part", "sdb1", "4000785964544", "55b05614-fc7a-4e2f-8349-776805a3bccb",
                      "ext4", "/mnt/zorv/3.1", "/mnt/zorv/3.1"}));
}

// Decoding happens by position, so it needs a row with all seven columns. A shorter row comes back
// at its own length without padding; code that reads index 5 or 6 has to know that the row is long
// enough.
TEST(ParseBlockRows, OnlyBlankEscapesAreDecodedInLabelAndMountPoint) {
  std::vector<BlockRow> rows = ParseBlockRows(
      "part vda2 1 u\\x20u ext4 my\\x20disk /mnt/with\\x20space\n"
      "part vda3 1 u ext4 a\\x2fb /m\n"
      "part vda4 1 my\\x20short\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][3], "u\\x20u");  // UUID is not decoded
  EXPECT_EQ(rows[0][5], "my disk");
  EXPECT_EQ(rows[0][6], "/mnt/with space");
  EXPECT_EQ(rows[1][5], "a\\x2fb");
  // A short line is kept as split, undecoded.
  EXPECT_EQ(rows[2], (BlockRow{"part", "vda4", "1", "my\\x20short"}));
}

// Empty text gives no rows rather than one empty row. A second line feed is kept as an empty line,
// which becomes a row with one empty field, and a last line without a line feed still counts.
TEST(ParseBlockRows, OnlyOneTrailingLineFeedIsDropped) {
  EXPECT_TRUE(ParseBlockRows("").empty());
  std::vector<BlockRow> rows = ParseBlockRows("disk a 1    \n\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (BlockRow{""}));
  EXPECT_EQ(ParseBlockRows("disk a 1    ").size(), 1u);
}

TEST(ReadBlockRows, ReplaysTheRealListing) {
  TestHost host;
  host.ExpectCapture("lsblk-two-parts-racing-udev");
  Disk disk;
  disk.device = "/dev/vda";
  std::vector<BlockRow> rows = ReadBlockRows(disk);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (BlockRow{"disk", "vda", "1073741824", "", "", "", ""}));
  // The partition is mounted although its UUID, type and label are empty, so empty columns do not
  // prove that a partition is blank.
  EXPECT_EQ(rows[1], (BlockRow{"part", "vda1", "535822336", "", "", "", "/mnt/zorv/3.1"}));
  EXPECT_EQ(rows[2][5], "my disk");
  EXPECT_EQ(rows[2][6], "/mnt/with space");
  EXPECT_EQ(host.Runs()[0].mode, 10);  // a tool: flags 4
}

// The answers are used up in the order given: a start that fails, a run that ends with an error,
// and a run that succeeds but prints nothing. All three give an empty result, so a caller cannot
// tell them apart by the rows.
TEST(ReadBlockRows, FailuresGiveNoRows) {
  TestHost host;
  host.Expect(kLsblk).FailsToStart(2);
  // A valid row is printed on purpose: the output of a run that ends with an error must be thrown
  // away.
  host.Expect(kLsblk).Prints("disk vda 1    \n").Exits(32);
  host.Expect(kLsblk).Exits(0);
  Disk disk;
  disk.device = "/dev/vda";
  EXPECT_TRUE(ReadBlockRows(disk).empty());
  EXPECT_TRUE(host.Logged(kLogFailure, "Failed to read block info for: /dev/vda. Status: 2"));
  EXPECT_TRUE(ReadBlockRows(disk).empty());
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Failed to extract block info for: /dev/vda. Error code: 32"));
  EXPECT_TRUE(ReadBlockRows(disk).empty());
  EXPECT_TRUE(host.Unexpected().empty());
}

// Half a GiB is the turning point: one byte less rounds down. The last two sizes, a disk and its
// partition, differ by about 1 MiB and both come to 3726.
TEST(BytesToGiB, RoundsHalvesUp) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  EXPECT_EQ(BytesToGiB(0), 0u);
  EXPECT_EQ(BytesToGiB(kGiB / 2 - 1), 0u);
  EXPECT_EQ(BytesToGiB(kGiB / 2), 1u);
  EXPECT_EQ(BytesToGiB(3 * kGiB + kGiB / 2 - 1), 3u);
  EXPECT_EQ(BytesToGiB(3 * kGiB + kGiB / 2), 4u);
  EXPECT_EQ(BytesToGiB(4000787030016ull), 3726u);
  EXPECT_EQ(BytesToGiB(4000785964544ull), 3726u);
}

// The expected limits fit one volume per started 16 TiB as the minimum and one per full 3 TiB as
// the maximum. For 40 TiB, 40 / 16 = 2.5 gives 3, and 40 / 3 = 13.3 gives 13. With is64Bit set, 20
// TiB needs just one volume instead of two.
TEST(ComputeVolumeLimits, LimitsBySize) {
  constexpr uint64_t kTiB = uint64_t(1) << 40;
  struct Case {
    uint64_t bytes;
    bool is64Bit;
    // The limits follow the bytes and not the rounded size: 16 TiB + 1 byte is still 16384 GiB,
    // yet its minimum rises from 1 to 2.
    uint32_t sizeGiB, minVolumes, maxVolumes;
  } cases[] = {
      {4000787030016ull, false, 3726, 1, 1}, {3 * kTiB, false, 3072, 1, 1},
      {3 * kTiB + 1, false, 3072, 1, 1},     {6 * kTiB, false, 6144, 1, 2},
      {16 * kTiB, false, 16384, 1, 5},       {16 * kTiB + 1, false, 16384, 2, 5},
      {20 * kTiB, false, 20480, 2, 6},       {20 * kTiB, true, 20480, 1, 6},
      {40 * kTiB, false, 40960, 3, 13},
  };
  for (const Case& c : cases) {
    // A new disk for each case makes the call report a change; a reused one could already hold the
    // same numbers.
    Disk disk;
    EXPECT_TRUE(ComputeVolumeLimits(disk, c.bytes, c.is64Bit)) << c.bytes;
    EXPECT_EQ(disk.sizeGiB, c.sizeGiB) << c.bytes;
    EXPECT_EQ(disk.minVolumes, c.minVolumes) << c.bytes << " 64-bit " << c.is64Bit;
    EXPECT_EQ(disk.maxVolumes, c.maxVolumes) << c.bytes;
  }
}

// Each call is compared with what the call before it stored in the disk, so the order of these
// lines matters.
TEST(ComputeVolumeLimits, ReportsOnlyChanges) {
  Disk disk;
  EXPECT_TRUE(ComputeVolumeLimits(disk, 4000787030016ull, false));
  EXPECT_FALSE(ComputeVolumeLimits(disk, 4000787030016ull, false));
  // Another size in the same GiB with the same limits is no change.
  EXPECT_FALSE(ComputeVolumeLimits(disk, 4000787030016ull + 1, false));
  EXPECT_TRUE(ComputeVolumeLimits(disk, 20ull << 40, true));
  EXPECT_TRUE(ComputeVolumeLimits(disk, 20ull << 40, false));  // minVolumes only
}

// The stored numbers are cleared although the result is false. A caller that acts on the result
// alone does not learn that 3726, 1, 1 has become 0, 0, 0.
TEST(ComputeVolumeLimits, ZeroSizeClearsAndIsNoChange) {
  TestHost host;
  Disk disk;
  disk.sizeGiB = 3726;
  disk.minVolumes = 1;
  disk.maxVolumes = 1;
  EXPECT_FALSE(ComputeVolumeLimits(disk, 0, false));
  EXPECT_EQ(disk.sizeGiB, 0u);
  EXPECT_EQ(disk.minVolumes, 0u);
  EXPECT_EQ(disk.maxVolumes, 0u);
  EXPECT_TRUE(
      host.Logged(kLogSerious, "Cannot calculate min and max number of partitions, zero size"));
}

}  // namespace
}  // namespace nk
