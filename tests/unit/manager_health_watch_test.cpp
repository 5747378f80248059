// The health watch: when each disk is asked for its health, what the log
// says of each reading, a disk the kernel gave up named again while it lasts,
// and module volumes the kernel has made read-only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/log.h"
#include "manager/health_watch.h"
#include "tests/unit/manager_fixture.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using opstest::Argv;
using opstest::TestHost;
using Clock = std::chrono::steady_clock;

// Plays hours of disk and volume watching in an instant: each pass is handed its disks and, for
// disk health, a made-up time, while smartctl and dumpe2fs are answered from recorded captures.
// The checks then read what the passes left behind: the programs run, the log lines, and the
// summaries meant for the status. A test keeps one watch through all its passes, because what is
// said depends on what earlier passes saw. So the order of passes within a test matters, and so
// does the order in which captures are queued.
const Argv kSmartctl{"smartctl", "-j", "-i", "-H", "-A", "/dev/disk/by-slot/3"};

// A directory in the PATH that holds a smartctl (or not).
class SmartctlInPath {
 public:
  // The file only has to exist and be executable to be found in the PATH. What smartctl prints
  // comes from the captures given to the TestHost, not from this script.
  explicit SmartctlInPath(bool installed) {
    if (installed) {
      std::string file = dir_.path() + "/smartctl";
      std::ofstream(file) << "#!/bin/sh\nexit 0\n";
      chmod(file.c_str(), 0755);
    }
    // Copied into a string before the setenv below, which may invalidate the pointer getenv
    // returned. The null check is needed because a std::string cannot be built from null.
    const char* previous = std::getenv("PATH");
    previous_ = previous != nullptr ? previous : "";
    // Replaces the whole PATH instead of adding to it. Otherwise a smartctl installed on the
    // machine running the tests would be found even with installed false.
    setenv("PATH", dir_.path().c_str(), 1);
  }
  ~SmartctlInPath() { setenv("PATH", previous_.c_str(), 1); }

 private:
  testing::ScratchDirectory dir_;
  std::string previous_;
};

// One disk in slot 3, already present and unchanged. Tests edit the map between passes to pull or
// swap the disk, and the watch has to notice from the map alone.
class HealthWatchTest : public ::testing::Test {
 protected:
  HealthWatchTest() {
    Disk& disk = disks[3];
    disk.slot = 3;
    disk.device = "/dev/sdb";
    disk.state = kUnchanged;
  }
  // The readings the disk gives, one per pass that asks.
  void Answers(const std::vector<std::string>& captures) {
    // Captures are consumed in the order given, so the list must follow the passes that really
    // ask, not every pass made.
    for (const std::string& capture : captures) {
      host.Expect(kSmartctl).ReplaysCapture("../health/" + capture);
    }
  }
  size_t Readings() const {
    size_t count = 0;
    // Compares the whole command, so a run with other options or for another slot is not counted
    // as a reading.
    for (const Argv& argv : host.Programs()) count += argv == kSmartctl ? 1 : 0;
    return count;
  }
  DiskHealthSummary Summary() const {
    auto summaries = watch.Summaries();
    // A slot without a summary yields an empty one, where at() alone would throw. A test then
    // fails on a plain comparison.
    return summaries.count(3) ? summaries.at(3) : DiskHealthSummary();
  }

  TestHost host;
  SmartctlInPath path{true};
  std::map<int32_t, Disk> disks;
  CHealthWatch watch;
  // Taken once, so that every pass lies at an exact distance from the first and the edge of a
  // period can be tested to the minute.
  const Clock::time_point t0 = Clock::now();
};

// The level of a line follows what changed since the last reading, while the summary follows the
// current values. At 120 minutes nothing has grown since 60, so the line drops to detail, yet 8
// pending sectors keep the health at "warning".
TEST_F(HealthWatchTest, OnArrivalAndThenOnceAPeriod) {
  // Six captures for seven steps, since the pass at 59 minutes must not read. The repeated
  // captures make readings without any growth; the last one brings the counters back down, from
  // 2016 reallocated sectors to 12.
  Answers({"smartctl-sata-worn-before", "smartctl-sata-worn-after", "smartctl-sata-worn-after",
           "smartctl-sata-failing", "smartctl-sata-failing", "smartctl-sata-worn-after"});
  struct Step {
    std::chrono::minutes at;
    size_t readings;  // smartctl runs so far
    int32_t level;    // of the reading's line; -1: no reading
    const char* line;
    const char* health;
  };
  // The rows build on each other: "grew from 0 to 8" at 60 minutes compares with the row at 0.
  // Minutes 59 and 60 sit on either side of the period, showing that a reading is due once the
  // full hour has passed.
  const Step steps[] = {
      {std::chrono::minutes(0), 1, kLogProgress,
       "Disk /dev/sdb in slot 3 (serial WD-CA1K2B3C) reports its health: assessment passed; "
       "reallocated 5, pending 0, offline uncorrectable 0",
       "good"},
      {std::chrono::minutes(59), 1, -1, "", "good"},
      {std::chrono::minutes(60), 2, kLogSerious,
       "Disk /dev/sdb in slot 3 (serial WD-CA1K2B3C) needs attention: pending sectors grew from 0 "
       "to 8, offline uncorrectable sectors grew from 0 to 2, reallocated sectors grew from 5 to "
       "12; reallocated 12, pending 8, offline uncorrectable 2",
       "warning"},
      {std::chrono::minutes(120), 3, kLogDetail,
       "Disk /dev/sdb in slot 3 (serial WD-CA1K2B3C) reports its health: assessment passed; "
       "reallocated 12, pending 8, offline uncorrectable 2",
       "warning"},
      {std::chrono::minutes(180), 4, kLogSerious,
       "Disk /dev/sdb in slot 3 (serial WD-CA1K2B3C) needs attention: the overall assessment is "
       "FAILED, pending sectors grew from 8 to 48",
       "failing"},
      // Said again at each reading while it lasts: once a period.
      {std::chrono::minutes(240), 5, kLogSerious,
       "Disk /dev/sdb in slot 3 (serial WD-CA1K2B3C) needs attention: the overall assessment is "
       "FAILED; reallocated 2016, pending 48, offline uncorrectable 40",
       "failing"},
      {std::chrono::minutes(300), 6, kLogProgress,
       "Disk /dev/sdb in slot 3 (serial WD-CA1K2B3C) passes its health assessment again; "
       "reallocated 12, pending 8, offline uncorrectable 2",
       "warning"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    // Counted before the pass, so that a step without a reading can show that nothing was logged
    // at any level.
    size_t lines = host.Logs().size();
    watch.WatchDisks(disks, t0 + step.at);
    EXPECT_EQ(Readings(), step.readings);
    if (step.level < 0) {
      EXPECT_EQ(host.Logs().size(), lines);
    } else {
      EXPECT_TRUE(host.Logged(step.level, step.line));
    }
    EXPECT_EQ(Summary().health, step.health);
  }
  EXPECT_EQ(Summary().detail,
            "assessment passed; reallocated 12, pending 8, offline uncorrectable 2");
  EXPECT_TRUE(host.Unexpected().empty());
}

TEST_F(HealthWatchTest, ADiskWithoutSmartIsSaidOnceAndNeverAgain) {
  host.Expect(kSmartctl).ReplaysCapture("../health/smartctl-no-smart").Always();
  watch.WatchDisks(disks, t0);
  watch.WatchDisks(disks, t0 + kHealthPeriod);
  // Pulled and put back: a new arrival, read again, still not said again.
  disks[3].state = kDeleted;
  // The watch learns of the removal from this pass. It uses the same time as the pass before, so
  // the third reading below can only come from the new arrival, not from a period running out.
  watch.WatchDisks(disks, t0 + kHealthPeriod);
  EXPECT_TRUE(watch.Summaries().empty());
  disks[3].state = kUnchanged;
  watch.WatchDisks(disks, t0 + kHealthPeriod);
  EXPECT_EQ(Readings(), 3u);
  EXPECT_EQ(host.CountLogged(kLogProgress,
                             "Disk /dev/sdb in slot 3 (serial unknown) cannot report its health: "
                             "/dev/disk/by-slot/3: Unable to detect device type"),
            1u);
  // The empty text matches a line of any wording, so this rules out every serious line.
  EXPECT_EQ(host.CountLogged(kLogSerious, ""), 0u);
  EXPECT_EQ(Summary().health, "unavailable");
  EXPECT_EQ(Summary().detail, "/dev/disk/by-slot/3: Unable to detect device type");
}

TEST_F(HealthWatchTest, AnotherDiskInTheSlotIsReadAtOnce) {
  Answers({"smartctl-sata-healthy", "smartctl-nvme-healthy"});
  watch.WatchDisks(disks, t0);
  disks[3].device = "/dev/sdc";
  // One minute is far from a full period and the state is still unchanged, so the new device name
  // is the only thing that can cause this reading.
  watch.WatchDisks(disks, t0 + std::chrono::minutes(1));
  EXPECT_EQ(Readings(), 2u);
  EXPECT_TRUE(host.Logged(kLogProgress,
                          "Disk /dev/sdc in slot 3 (serial S5GXNF0R123456A) reports its health: "
                          "assessment passed; critical warning 0x00, percentage used 3%, media "
                          "errors 0"));
}

// Does not use the fixture, which puts a smartctl in the PATH. Two disks over two passes a period
// apart give four occasions to speak; a count of 1 shows the line belongs to the watch, not to a
// disk or a reading.
TEST(HealthWatch, WithoutSmartctlNothingRunsAndItIsSaidOnce) {
  TestHost host;
  SmartctlInPath path{false};
  std::map<int32_t, Disk> disks;
  disks[3].slot = 3;
  disks[3].device = "/dev/sdb";
  disks[4].slot = 4;
  disks[4].device = "/dev/sdc";
  CHealthWatch watch;
  watch.WatchDisks(disks, Clock::now());
  watch.WatchDisks(disks, Clock::now() + kHealthPeriod);
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(host.CountLogged(kLogProgress,
                             "smartctl is not installed: the disks' health is not watched (install "
                             "smartmontools)"),
            1u);
  // The status shows no health it does not know.
  EXPECT_TRUE(watch.Summaries().empty());
}

// The hour runs from the note at t0, then from the last repeat: silent at 59, named at 60, silent
// at 90, named at 120. The healthy capture shows that the kernel's verdict outranks a passed
// assessment, with both kept in the detail.
TEST_F(HealthWatchTest, AFailingDiskIsNamedAgainOnceAPeriodWhileItLasts) {
  host.Expect(kSmartctl).ReplaysCapture("../health/smartctl-sata-healthy").Always();
  const std::string still =
      "Disk /dev/sdb in slot 3 is still failing: the kernel has set its device offline";
  watch.NoteKernelFailure(disks[3], "the kernel has set its device offline", t0);
  EXPECT_EQ(watch.KernelFailure(3), "the kernel has set its device offline");
  watch.WatchDisks(disks, t0 + std::chrono::minutes(59));
  EXPECT_EQ(host.CountLogged(kLogSerious, still), 0u);
  watch.WatchDisks(disks, t0 + std::chrono::minutes(60));
  watch.WatchDisks(disks, t0 + std::chrono::minutes(90));
  EXPECT_EQ(host.CountLogged(kLogSerious, still), 1u);
  watch.WatchDisks(disks, t0 + std::chrono::minutes(120));
  EXPECT_EQ(host.CountLogged(kLogSerious, still), 2u);
  EXPECT_EQ(Summary().health, "failing");
  EXPECT_EQ(Summary().detail,
            "the kernel has set its device offline; assessment passed; reallocated 0, pending 0, "
            "offline uncorrectable 0");
  // It works again: nothing more is said, the status shows its own word.
  watch.NoteKernelFailure(disks[3], "", t0 + std::chrono::minutes(121));
  // Two hours after the last repeat, so a failure still remembered would be named here and raise
  // the count to 3.
  watch.WatchDisks(disks, t0 + std::chrono::minutes(240));
  EXPECT_EQ(host.CountLogged(kLogSerious, still), 2u);
  EXPECT_EQ(watch.KernelFailure(3), "");
  EXPECT_EQ(Summary().health, "good");
}

// Volume 1 of slot 3 (/dev/sdb1) mounted at its mount point; the kernel's
// mount table says whether it is writable.
class ReadOnlyWatchTest : public ::testing::Test {
 protected:
  ReadOnlyWatchTest() {
    tree.AddSlotDisk();
    disks[3] = opstest::SlotDisk(2);
    config = opstest::ReadConfig();
    // The configured options decide whether read-only is intended. These contain "remount-ro",
    // which must not be taken for the option "ro".
    Mount line =
        opstest::MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1");
    line.fstabOptions = "relatime,errors=remount-ro,nofail";
    config.mounts = {line};
  }
  void Mounted(const std::string& options) {
    // Replaces the whole table, so each call describes the complete state of the mounts.
    tree.SetMounts("/dev/vdc / ext4 rw 0 0\n/dev/sdb1 /mnt/zorv/3.1 ext4 " + options + " 0 0\n");
  }

  TestHost host;
  opstest::SystemTree tree;
  std::map<int32_t, Disk> disks;
  CSystemConfig config;
  CHealthWatch watch;
};

TEST_F(ReadOnlyWatchTest, NamedOnceWithTheKernelsReasonAndAgainWhenWritable) {
  const std::string named =
      "Volume 3.1 on /dev/sdb1 has been made read-only after a filesystem error: nothing can be "
      "recorded on it";
  host.Expect({"dumpe2fs", "-h", "/dev/disk/by-slot/3-part1"})
      .ReplaysCapture("../health/dumpe2fs-flagged");
  Mounted("rw,relatime");
  watch.WatchVolumes(disks, config);
  EXPECT_EQ(host.CountLogged(kLogSerious, named), 0u);
  Mounted("ro,relatime");
  watch.WatchVolumes(disks, config);
  // A second pass over the same state: unlike a failing disk, a read-only volume is named on the
  // change and not repeated.
  watch.WatchVolumes(disks, config);
  EXPECT_EQ(host.CountLogged(kLogSerious, named), 1u);
  EXPECT_TRUE(
      host.Logged(kLogSerious, named + " (the filesystem records 3 errors, the last in "
                                       "ext4_journal_check_start on Sat Jan  3 10:05:00 2026)"));
  Mounted("rw,relatime");
  // Seeing the volume writable also ends the earlier episode, which is why the next read-only
  // state is named afresh and the count reaches 2.
  watch.WatchVolumes(disks, config);
  EXPECT_TRUE(host.Logged(kLogProgress, "Volume 3.1 on /dev/sdb1 is writable again"));
  EXPECT_TRUE(host.Unexpected().empty());

  // Read-only again later, where the superblock cannot be read: the line
  // without a reason.
  host.Expect({"dumpe2fs", "-h", "/dev/disk/by-slot/3-part1"}).FailsToStart(2);
  Mounted("ro,relatime");
  watch.WatchVolumes(disks, config);
  EXPECT_EQ(host.CountLogged(kLogSerious, named), 2u);
  // Compares the whole message, because the count above also accepts a line that goes on with a
  // reason.
  EXPECT_TRUE(host.Logs().back().message == named) << host.Logs().back().message;
  // Unmounted (a withdrawal, a person): forgotten without a word.
  size_t lines = host.Logs().size();
  tree.SetMounts("/dev/vdc / ext4 rw 0 0\n");
  watch.WatchVolumes(disks, config);
  EXPECT_EQ(host.Logs().size(), lines);
}

TEST_F(ReadOnlyWatchTest, AVolumeReadOnlyOnPurposeIsNotNamed) {
  config.mounts[0].fstabOptions = "ro,nofail";
  Mounted("ro,relatime");
  watch.WatchVolumes(disks, config);
  // Elsewhere than its mount point, or another device there: not the
  // module's volume mount.
  config.mounts[0].fstabOptions = "relatime,errors=remount-ro,nofail";
  // Each line matches in one half only: the right device at another path, then the right path with
  // another device. Both must match for the mount to be the module's.
  tree.SetMounts("/dev/sdb1 /srv/copy ext4 ro 0 0\n/dev/sdc1 /mnt/zorv/3.1 ext4 ro 0 0\n");
  watch.WatchVolumes(disks, config);
  // Not even dumpe2fs is run: the reason is looked up only for a volume that is going to be named.
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(host.CountLogged(kLogSerious, ""), 0u);
}

}  // namespace
}  // namespace nk
