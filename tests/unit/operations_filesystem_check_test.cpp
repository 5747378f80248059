// The check a volume's filesystem gets before a mount, and the refusal of a
// volume the kernel has made read-only: captured outputs of dumpe2fs and
// e2fsck drive each decision, and the real tools, where installed, are held
// to what the captures say.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "host/log.h"
#include "ipc/commands.h"
#include "operations/filesystem.h"
#include "operations/filesystem_check.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

// Relative to the capture directory. Capture joins it to a file name, and the mount tests put it
// before the names they give to ReplaysCapture, so both read the same files.
const char kHealth[] = "../health/";

// Each capture is a set of files sharing one name, one per stream: dumpe2fs-clean with stdout
// gives dumpe2fs-clean.stdout.
std::string Capture(const std::string& name, const std::string& stream) {
  return testing::ReadFile(testing::CaptureDirectory() + "/" + kHealth + name + "." + stream);
}
// The .exit file has to hold a plain decimal number. atoi turns anything else into 0, which
// JudgePreen takes for a clean filesystem.
int CaptureExit(const std::string& name) {
  return std::atoi(Capture(name, "exit").c_str());
}

// Parsing and deciding are tested together. A listing that could not be read needs a check just as
// a damaged one does, so missing knowledge never lets a volume through as clean.
TEST(ParseSuperblockListing, WhatEachCapturedStateNeeds) {
  struct Case {
    const char* capture;
    bool read;
    const char* state;
    uint32_t errors;
    const char* lastError;
    bool needsCheck;
  };
  // State and error count are judged separately: the unclean and the broken capture both record 0
  // errors and still need a check because of their state.
  const Case cases[] = {
      {"dumpe2fs-clean", true, "clean", 0, "", false},
      {"dumpe2fs-flagged", true, "not clean with errors", 3, "ext4_journal_check_start", true},
      {"dumpe2fs-unclean", true, "not clean", 0, "", true},
      {"dumpe2fs-broken", true, "not clean with errors", 0, "", true},
      {"dumpe2fs-repaired", true, "clean", 0, "", false},
      // No superblock: nothing known, so a check decides.
      {"dumpe2fs-blank", false, "", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    Superblock superblock = ParseSuperblockListing(Capture(c.capture, "stdout"));
    EXPECT_EQ(superblock.read, c.read);
    EXPECT_EQ(superblock.state, c.state);
    EXPECT_EQ(superblock.errorCount, c.errors);
    EXPECT_EQ(superblock.lastError, c.lastError);
    EXPECT_EQ(NeedsCheck(superblock), c.needsCheck);
  }
  // Count, function and time are put into one sentence for the log. With no errors recorded the
  // text is empty, so a caller can test it instead of the count.
  EXPECT_EQ(DescribeErrors(ParseSuperblockListing(Capture("dumpe2fs-flagged", "stdout"))),
            "3 errors, the last in ext4_journal_check_start on Sat Jan  3 10:05:00 2026");
  EXPECT_EQ(DescribeErrors(ParseSuperblockListing(Capture("dumpe2fs-clean", "stdout"))), "");
  // A journal to replay is the mount's business, not a check's.
  Superblock recovering = ParseSuperblockListing(
      "Filesystem features:      has_journal needs_recovery extent\n"
      "Filesystem state:         clean\n");
  // The flag is recognised but does not call for a check by itself: mounting replays the journal,
  // and a check here would delay the mount after each power cut.
  EXPECT_TRUE(recovering.needsRecovery);
  EXPECT_FALSE(NeedsCheck(recovering));
}

// The codes are sums of bits and the worst bit decides. 3 is 1 + 2 and counts as repaired, 5 is 1
// + 4 and needs a person, 12 is 8 + 4 and counts as not done, because a check that broke off
// proves nothing about the rest.
TEST(JudgePreen, ExitCodesAndCaptures) {
  // The two shifted values are how the host reports a program ended by a signal: 9 << 8 is 2304.
  // Their low byte is 0, so testing the low bits alone would take a killed check for a clean one.
  const std::vector<std::pair<int32_t, PreenOutcome>> codes = {
      {0, kPreenClean},         {1, kPreenRepaired},    {2, kPreenRepaired},
      {3, kPreenRepaired},      {4, kPreenNeedsPerson}, {5, kPreenNeedsPerson},
      {8, kPreenNotDone},       {12, kPreenNotDone},    {16, kPreenNotDone},
      {32, kPreenNotDone},      {128, kPreenNotDone},   {9 << 8, kPreenNotDone},
      {15 << 8, kPreenNotDone},
  };
  for (const auto& code : codes) EXPECT_EQ(JudgePreen(code.first), code.second) << code.first;
  const std::vector<std::pair<std::string, PreenOutcome>> captures = {
      {"e2fsck-clean", kPreenClean},      {"e2fsck-flagged", kPreenRepaired},
      {"e2fsck-unclean", kPreenRepaired}, {"e2fsck-broken", kPreenNeedsPerson},
      {"e2fsck-blank", kPreenNotDone},
  };
  for (const auto& capture : captures) {
    // Ties the table above to what e2fsck really returned when the captures were made.
    EXPECT_EQ(JudgePreen(CaptureExit(capture.first)), capture.second) << capture.first;
  }
}

// The tools themselves, on images made here as the capture script makes
// them: their output must still lead to the decisions the captures lead to.
class FilesystemCheckTools : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, but TearDown still runs. dir_ is set
  // only once each tool was found, and that is how TearDown knows whether there is a directory to
  // remove.
  void SetUp() override {
    for (const char* tool : {"mkfs.ext4", "debugfs", "dumpe2fs", "e2fsck"}) {
      if (FindProgram(tool).empty() &&
          !boost::filesystem::exists(std::string("/usr/sbin/") + tool)) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    dir_ = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path()).string();
    boost::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    boost::system::error_code ignored;
    // dir_ is empty after a skip. The overload with an error code does not throw, so a failed
    // cleanup does not fail the test.
    if (!dir_.empty()) boost::filesystem::remove_all(dir_, ignored);
  }
  // stdin comes from /dev/null so that no tool can wait for an answer. Each run overwrites the
  // same out file, so the output has to be fetched through out in the call that made it.
  int Run(const std::string& command, std::string* out = nullptr) {
    std::string file = dir_ + "/out";
    int status = std::system(
        ("PATH=/usr/sbin:/sbin:$PATH " + command + " >" + file + " 2>" + dir_ + "/err </dev/null")
            .c_str());
    if (out != nullptr) *out = testing::ReadFile(file);
    // std::system returns a wait status, not the exit code. A command that did not end by exiting
    // gives 255, so that it is not mistaken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }
  // Makes a small ext4 image in a plain file, which needs no root rights; -F lets mkfs accept a
  // file. The fields are then written straight into the superblock to imitate damage. The checks
  // are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string Image(const std::string& name, const std::vector<std::string>& fields) {
    std::string path = dir_ + "/" + name + ".img";
    EXPECT_EQ(Run("truncate -s 16M " + path + " && mkfs.ext4 -q -F -L /mnt/zorv/3.1 " + path), 0);
    for (const std::string& field : fields) {
      EXPECT_EQ(Run("debugfs -w -R 'ssv " + field + "' " + path), 0) << field;
    }
    return path;
  }
  std::string dir_;
};

// Each image goes through the decision, the repair and the decision again, which is the order a
// mount follows on a real volume.
TEST_F(FilesystemCheckTools, TheirOutputLeadsToTheCapturedDecisions) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    bool needsCheck;
    PreenOutcome outcome;
  };
  // In the ext4 superblock a state of 1 means clean and 2 means errors were seen. Setting 2 gives
  // the flagged case, and setting 0, neither of them, looks like a filesystem that was not
  // unmounted.
  const Case cases[] = {
      {"clean", {}, false, kPreenClean},
      {"flagged",
       {"state 2", "error_count 3", "last_error_func ext4_lookup"},
       true,
       kPreenRepaired},
      {"unclean", {"state 0"}, true, kPreenRepaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = Image(c.name, c.fields);
    std::string listing;
    // ASSERT, since without a listing the decisions below would be made on empty text.
    ASSERT_EQ(Run("dumpe2fs -h " + image, &listing), 0);
    EXPECT_EQ(NeedsCheck(ParseSuperblockListing(listing)), c.needsCheck) << listing;
    // e2fsck changes the image itself, so the listing read next shows the repaired superblock and
    // not the one judged above.
    EXPECT_EQ(JudgePreen(Run("e2fsck -p " + image)), c.outcome);
    // What the repair left needs no further check.
    ASSERT_EQ(Run("dumpe2fs -h " + image, &listing), 0);
    // If a repaired filesystem still asked for a check, every later mount would check it again.
    EXPECT_FALSE(NeedsCheck(ParseSuperblockListing(listing))) << listing;
  }
  std::string broken = Image("broken", {});
  // The stream is a temporary: it is closed at the end of this statement, so the text is on disk
  // before debugfs copies it into the image.
  std::ofstream(dir_ + "/file") << "recording\n";
  EXPECT_EQ(Run("debugfs -w -R 'write " + dir_ + "/file recording' " + broken), 0);
  // Points the file's first block far outside the image: 16 MiB holds at most 16384 blocks even at
  // 1 KiB each. Preening does not settle such damage on its own, so a person is needed.
  EXPECT_EQ(Run("debugfs -w -R 'sif recording block[0] 99999999' " + broken), 0);
  // Without the error state e2fsck -p would see a clean filesystem and skip the full pass, and the
  // bad block pointer would go unnoticed.
  EXPECT_EQ(Run("debugfs -w -R 'ssv state 2' " + broken), 0);
  EXPECT_EQ(JudgePreen(Run("e2fsck -p " + broken)), kPreenNeedsPerson);
  std::string blank = dir_ + "/blank.img";
  // A file of zeros has no superblock. dumpe2fs must fail on it and the check must count as not
  // done, which is different from finding damage.
  EXPECT_EQ(Run("truncate -s 1M " + blank), 0);
  std::string listing;
  EXPECT_NE(Run("dumpe2fs -h " + blank, &listing), 0);
  EXPECT_EQ(JudgePreen(Run("e2fsck -p " + blank)), kPreenNotDone);
}

// Must agree with the root record built in Reset, since the expected fstab text is made from this
// line and the real one from that record.
const FstabLine kRootLine{"UUID=0a1b2c3d", "/", "ext4", "errors=remount-ro", "0", "1"};
// The volume is mounted by label, so the entry stays right when the kernel name of the disk
// changes. nofail lets the server start without the disk.
const FstabLine kLabelLine{
    "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail", "0", "2"};
// Both tools are given the slot link, not /dev/sdb1, so the check cannot land on another disk that
// has taken over the kernel name.
const Argv kDumpe2fs{"dumpe2fs", "-h", "/dev/disk/by-slot/3-part1"};
const Argv kE2fsck{"e2fsck", "-p", "/dev/disk/by-slot/3-part1"};

// Volume 1 of the disk in slot 3 carries the module's labelled filesystem
// and is not mounted: it is published, and so mounted, now.
class CheckBeforeMountTest : public ::testing::Test {
 protected:
  void SetUp() override { tree.AddSlotDisk(); }
  // The server as each case finds it, with the mount's first steps: fstab
  // rewritten (nothing of the partition to drop) and the system read again.
  void Reset(const std::string& mounts = "/dev/vdc / ext4 rw,relatime 0 0\n") {
    host.ClearRecords();
    tree.SetMounts(mounts);
    // Config and disk are built anew for each case, after the mounts are set, so that nothing an
    // earlier mount left in them decides the next one.
    config = ReadConfig();
    Mount root = MountRecord("/dev/vdc", "/", "ext4", true, "UUID=0a1b2c3d");
    root.fstabOptions = "errors=remount-ro";
    root.passno = 1;
    config.mounts = {root};
    disk = SlotDisk(2);
    // Type and label together make this a volume that can be mounted as it is. The label equals
    // the mount path, which is what the LABEL= line in fstab refers to.
    disk.volumes[1].fsType = "ext4";
    disk.volumes[1].label = "/mnt/zorv/3.1";
    ExpectFstabWrite(host, {kRootLine});
    ExpectSnapshot(host, {FstabText({kRootLine}), "", "[global]\nworkgroup = WORKGROUP\n", ""});
  }
  // The steps expected only once the filesystem may be mounted: the volume's line is added to
  // fstab, the mount point is made, and the mount comes last. Cases that end unmounted do not call
  // this, so any of these steps would show up as unexpected.
  void ExpectMount() {
    ExpectFstabWrite(host, {kRootLine, kLabelLine});
    host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/3.1"}).Exits(0);
    // The mount table shows the volume only after this script has run, as on a real host. The
    // script's exit code alone would not put it there.
    host.Expect({"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"}).Exits(0).Does([this] {
      tree.AddMount("/dev/sdb1", "/mnt/zorv/3.1");
    });
    ExpectFstabRead(host, {kRootLine, kLabelLine});
    host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("ext4", "/mnt/zorv/3.1")).Exits(0);
  }

  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
};

// dumpe2fs decides whether e2fsck runs, and e2fsck decides whether the volume is mounted. Each row
// fixes the two outputs and checks the result, the log line and the status.
TEST_F(CheckBeforeMountTest, EachStateOfTheFilesystem) {
  struct Case {
    const char* name;
    const char* listing;  // dumpe2fs capture; null: dumpe2fs cannot be started
    const char* preen;    // e2fsck capture; null: no check runs
    int32_t preenSignal;  // the check is ended by this signal (the host's time limit)
    bool mounted;
    int32_t level;
    const char* log;
  };
  const Case cases[] = {
      {"clean: mounted unchecked", "dumpe2fs-clean", nullptr, 0, true, kLogProgress,
       "Filesystem '/mnt/zorv/3.1' mounted successfully"},
      {"errors recorded: repaired, then mounted", "dumpe2fs-flagged", "e2fsck-flagged", 0, true,
       kLogProgress,
       "The filesystem of volume 3.1 on /dev/sdb1 was repaired by e2fsck -p: /mnt/zorv/3.1 "
       "contains a file system with errors, check forced."},
      {"not cleanly unmounted: repaired, then mounted", "dumpe2fs-unclean", "e2fsck-unclean", 0,
       true, kLogProgress,
       "Checking the filesystem of volume 3.1 on /dev/sdb1 before mounting it: its state is 'not "
       "clean'"},
      {"beyond the automatic repair: left unmounted", "dumpe2fs-broken", "e2fsck-broken", 0, false,
       kLogSerious,
       "The filesystem of volume 3.1 on /dev/sdb1 has errors that e2fsck -p cannot repair: it is "
       "left unmounted until it is checked by hand (e2fsck -f /dev/disk/by-slot/3-part1) - "
       "/mnt/zorv/3.1 contains a file system with errors, check forced."},
      {"no superblock: the check cannot run", "dumpe2fs-blank", "e2fsck-blank", 0, false,
       kLogSerious,
       "The filesystem of volume 3.1 on /dev/sdb1 could not be checked (e2fsck -p exit code 8): "
       "it is left unmounted"},
      {"the host's time limit ended the check", "dumpe2fs-flagged", "e2fsck-flagged", 9, false,
       kLogSerious,
       "could not be checked (e2fsck -p exit code 2304, ended by a signal: the host's time limit "
       "for programs?): it is left unmounted"},
      {"dumpe2fs missing: mounted unchecked", nullptr, nullptr, 0, true, kLogFailure,
       "The filesystem of volume 3.1 on /dev/sdb1 is mounted unchecked: its superblock could not "
       "be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // A dumpe2fs that cannot start and one that finds no superblock are treated differently. The
    // first leaves the volume to be mounted unchecked, with a logged failure; the second leads to
    // e2fsck, and to no mount when that cannot run.
    if (c.listing != nullptr) {
      host.Expect(kDumpe2fs).ReplaysCapture(std::string(kHealth) + c.listing);
    } else {
      host.Expect(kDumpe2fs).FailsToStart(2);
    }
    // With a signal set, the capture name only says that a check is expected; its output is not
    // replayed. Signal 9 appears in the log as exit code 2304, which is 9 << 8.
    if (c.preen != nullptr && c.preenSignal != 0) {
      host.Expect(kE2fsck).KilledBy(c.preenSignal);
    } else if (c.preen != nullptr) {
      host.Expect(kE2fsck).ReplaysCapture(std::string(kHealth) + c.preen);
    }
    if (c.mounted) ExpectMount();
    EXPECT_EQ(MountVolume(disk, config, 1), c.mounted);
    EXPECT_TRUE(host.Unexpected().empty());
    // The text may be just a part of the line: the row for the time limit starts in the middle of
    // its sentence.
    EXPECT_TRUE(host.Logged(c.level, c.log));
    EXPECT_EQ(Statuses(host),
              (std::vector<std::string>{c.mounted ? "volume 3.1: 0" : "volume 3.1: -10"}));
    // e2fsck runs on the slot's link, never with -y, and never once the
    // filesystem is mounted.
    bool mountedYet = false;
    for (const Argv& argv : host.Programs()) {
      if (argv == Argv{"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"}) mountedYet = true;
      if (argv[0] == "e2fsck") {
        EXPECT_EQ(argv, kE2fsck);
        EXPECT_FALSE(mountedYet);
      }
    }
  }
}

// Mounted already (here by hand at another place): no check runs on a
// mounted filesystem.
TEST_F(CheckBeforeMountTest, AFilesystemMountedElsewhereIsNotChecked) {
  // The partition is in use at a place the module does not manage. It is still mounted at its own
  // path, but neither tool is expected, because a mounted filesystem always looks in use and must
  // not be repaired.
  Reset("/dev/vdc / ext4 rw,relatime 0 0\n/dev/sdb1 /srv/by-hand ext4 rw 0 0\n");
  ExpectMount();
  EXPECT_TRUE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  for (const Argv& argv : host.Programs()) {
    EXPECT_NE(argv[0], "dumpe2fs");
    EXPECT_NE(argv[0], "e2fsck");
  }
}

// A volume the kernel shows read-only is not published: status -10 instead
// of 0, whether it was mounted before the request or by it.
TEST_F(CheckBeforeMountTest, AReadOnlyVolumeIsRefused) {
  const std::string kRoot = "/dev/vdc / ext4 rw,relatime 0 0\n";
  // The volume as fstab already knows it, with the same options and check pass that MountEntry is
  // asked for below.
  Mount known = MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1");
  known.fstabOptions = kVolumeMountOptions;
  known.passno = kVolumeCheckPass;

  // Mounted, and turned read-only by the kernel since.
  tree.SetMounts(kRoot + "/dev/sdb1 /mnt/zorv/3.1 ext4 ro,relatime 0 0\n");
  config.mounts = {known};
  // No status in these tests uses -99, so finding -10 afterwards shows that the call itself set
  // the code.
  int32_t code = -99;
  EXPECT_FALSE(MountEntry(disk, "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", kVolumeMountOptions,
                          config, 1, code, false));
  EXPECT_EQ(code, -10);
  // A volume that is already mounted read-only is refused from the mount table alone: no remount,
  // no unmount and no check is tried on it.
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -10"}));
  EXPECT_TRUE(host.Logged(
      kLogSerious,
      "Volume 3.1 on /dev/sdb1 is read-only: it is not published, nothing could be recorded on it "
      "(withdraw it, or unmount /mnt/zorv/3.1, then publish it again: its filesystem is checked "
      "before it is mounted)"));

  // Mounted by the request, and the kernel would only have it read-only.
  host.ClearRecords();
  tree.SetMounts(kRoot);
  ExpectFstabWrite(host, {kLabelLine, kLabelLine});
  host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/3.1"}).Exits(0);
  host.Expect({"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"}).Exits(0).Does([&] {
    // The script reports success although the kernel gives only a read-only mount. The mount table
    // therefore has to be read after mounting; the exit code would let the volume be published.
    tree.SetMounts(kRoot + "/dev/sdb1 /mnt/zorv/3.1 ext4 ro,relatime 0 0\n");
  });
  ExpectFstabRead(host, {kLabelLine});
  code = -99;
  EXPECT_FALSE(MountEntry(disk, "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", kVolumeMountOptions,
                          config, 1, code, false));
  EXPECT_EQ(code, -10);
  // No unmount is scripted, so this also fixes that the refused volume is left mounted as it is
  // and only the publication stops.
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -10"}));
  EXPECT_TRUE(host.Logged(kLogSerious, "Volume 3.1 on /dev/sdb1 is read-only"));
}

}  // namespace
}  // namespace nk
