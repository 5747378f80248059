// How the disk found in a slot at start-up is judged against the identity
// kept for the slot: a table of what the file holds, what the disk reads, and
// the judgement.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "manager/slot_states.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace {

// Each case writes an identity file and a fake sysfs serial, fills a Disk with what lsblk would
// list, and runs one CSlotStates through session start, load, sighting and judging. The kept text
// and the disk's reading differ from case to case, while the slot (3) and device (/dev/sdb) stay
// fixed. The verdict is then checked from several sides: return value, stored judgement, log text,
// pending withdrawals and admission of writes.
const char kA[] = "55b05614-fc7a-4e2f-8349-776805a3bccb";
const char kB[] = "ef20a322-4c9c-47f6-a411-b4849cecf19a";
// Appears in no kept identity, so a disk that reads it has a filesystem the file does not know.
const char kC[] = "7d1e0000-0000-4000-8000-00000000000a";

// The file as the module writes it, for slot 3 with a serial and volumes.
std::string Kept(const std::string& serial, const std::string& volumes,
                 const std::string& extra = "") {
  // The extra text lands inside the opening Slot tag, so it must bring its own leading space, as
  // in " Written=\"1\"".
  return "<?xml version=\"1.0\"?>\n<Slots>\n    <Slot ID=\"3\" Serial=\"" + serial + "\"" + extra +
         ">\n" + volumes + "    </Slot>\n</Slots>\n";
}
// An empty uuid keeps a volume that had no filesystem; the Raw attribute is left out altogether
// unless raw is set.
std::string Volume(int id, const std::string& uuid, bool raw = false) {
  return "        <Volume ID=\"" + std::to_string(id) + "\" UUID=\"" + uuid + "\"" +
         (raw ? " Raw=\"1\"" : "") + "/>\n";
}

struct Case {
  const char* name;
  std::string kept;  // empty: no file
  std::string serial;
  std::map<int32_t, std::string> uuids;  // the volumes' UUIDs as lsblk lists them
  // May exceed the number of uuids: 2 listed with none read means the links are still missing,
  // while 0 listed means the disk really has no partitions.
  uint32_t listed;                       // the partitions lsblk lists
  SlotJudgement judged;
  const char* logged;
};

// One changed UUID makes another disk even if the serial and the other volume match: kept 1=kA,
// 2=kB against read 1=kC, 2=kB. The change is forgiven where the kept volume is Raw or had no
// UUID, or where the slot is marked Written. Written does not excuse a different serial, but a
// serial that cannot be read is no mismatch.
std::vector<Case> Cases() {
  const std::string both = Volume(1, kA) + Volume(2, kB);
  return {
      {"the same disk",
       Kept("QM3", both),
       "QM3",
       {{1, kA}, {2, kB}},
       2,
       SlotJudgement::kSame,
       "is the disk it held when the module last ran"},
      {"another filesystem",
       Kept("QM3", both),
       "QM3",
       {{1, kC}, {2, kB}},
       2,
       SlotJudgement::kAnother,
       "is another disk than the one it held"},
      {"another serial",
       Kept("QM3", both),
       "QM9",
       {{1, kA}, {2, kB}},
       2,
       SlotJudgement::kAnother,
       "is another disk than the one it held"},
      {"a serial the kernel does not give",
       Kept("QM3", both),
       "",
       {{1, kA}, {2, kB}},
       2,
       SlotJudgement::kSame,
       "is the disk it held"},
      {"a volume that had no filesystem now has one",
       Kept("QM3", Volume(1, kA) + Volume(2, "")),
       "QM3",
       {{1, kA}, {2, kC}},
       2,
       SlotJudgement::kSame,
       "is the disk it held"},
      {"a LUN its initiator formatted anew",
       Kept("QM3", Volume(1, kA) + Volume(2, kB, true)),
       "QM3",
       {{1, kA}, {2, kC}},
       2,
       SlotJudgement::kSame,
       "is the disk it held"},
      {"a write cut short by the stop",
       Kept("QM3", both, " Written=\"1\""),
       "QM3",
       {{1, kC}, {2, kB}},
       2,
       SlotJudgement::kSame,
       "is taken as the slot's disk: the module was writing to it when it stopped"},
      {"a write cut short, and another serial",
       Kept("QM3", both, " Written=\"1\""),
       "QM9",
       {{1, kA}, {2, kB}},
       2,
       SlotJudgement::kAnother,
       "is another disk than the one it held"},
      {"no identity kept",
       "",
       "QM3",
       {{1, kC}},
       1,
       SlotJudgement::kSame,
       "is taken as the slot's disk: no identity of a disk is kept for the slot"},
      {"partition links udev has not made yet",
       Kept("QM3", both),
       "QM3",
       {},
       2,
       SlotJudgement::kUnjudged,
       nullptr},
      {"a disk without partitions",
       Kept("QM3", both),
       "QM3",
       {},
       0,
       SlotJudgement::kAnother,
       "is another disk than the one it held"},
      {"a volume in common, another missing its link",
       Kept("QM3", both),
       "QM3",
       {{1, kA}},
       2,
       SlotJudgement::kSame,
       "is the disk it held"},
  };
}

TEST(SlotStates, TheDiskFoundAtStartUpIsJudgedAgainstTheIdentityKept) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    testing::WorkingDirectory directory;
    testing::SystemTree tree;
    testing::TestHost host;
    if (!c.kept.empty()) testing::WriteText(kDiskIdentityFileName, c.kept);
    // The path must name the same kernel device as disk.device below. Without the file the serial
    // is unknown.
    if (!c.serial.empty()) tree.File("/sys/block/sdb/device/wwid", c.serial + "\n");
    Disk disk;
    disk.slot = 3;
    disk.device = "/dev/sdb";
    disk.listedPartitions = c.listed;
    // Only partitions with a UUID get a volume entry; the others show up in listedPartitions
    // alone.
    for (const auto& item : c.uuids) disk.volumes[item.first].uuid = item.second;

    CSlotStates slots;
    slots.BeginSession();
    slots.Load(kDiskIdentityFileName);
    bool left = false;
    EXPECT_TRUE(slots.Seen(3, disk.device, left));
    // False covers both another disk and an unjudged one, so the stored judgement is compared as
    // well.
    EXPECT_EQ(slots.Judge(disk), c.judged == SlotJudgement::kSame);
    EXPECT_EQ(slots.Judgement(3), c.judged);
    if (c.logged != nullptr) {
      bool found = false;
      for (const auto& line : host.Logs()) {
        found = found || line.message.find(c.logged) != std::string::npos;
      }
      EXPECT_TRUE(found) << c.logged;
    }
    // Only a disk judged another has publications to withdraw; a write is
    // admitted only on a disk judged the slot's.
    EXPECT_EQ(slots.PendingWithdrawals(), c.judged == SlotJudgement::kAnother
                                              ? std::vector<int32_t>{3}
                                              : std::vector<int32_t>{});
    // An empty answer means the write is admitted. An unjudged disk is thus refused writes
    // although nothing of it awaits withdrawal.
    EXPECT_EQ(slots.AdmitWrite(3, disk.device).empty(), c.judged == SlotJudgement::kSame);
    EXPECT_TRUE(host.Programs().empty());
  }
}

}  // namespace
}  // namespace nk
