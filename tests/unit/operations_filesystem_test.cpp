// Creating the module's filesystem on a volume and mounting volumes and bind
// mounts through fstab lines and the mount script.
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/filesystem.h"
#include "operations/filesystem_probe.h"
#include "operations/inventory.h"
#include "operations/module_user.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

const char kProbes[] = "../operations/";  // probe captures, beside the Debian 12 ones
const char kHealth[] = "../health/";      // filesystem checks and disk health readings

// The by-slot link is used rather than the kernel name, and -p makes blkid probe the device itself
// instead of its cache. The export format prints KEY=value lines, the form that ParseProbeListing
// is tested with below.
Argv Blkid(const std::string& link = "/dev/disk/by-slot/3-part1") {
  return {"blkid", "-p", "-o", "export", link};
}
// The label written by a format is the volume's mount point, which is what lets kLabelLine name
// the partition as LABEL=/mnt/zorv/3.1 afterwards. At 13 characters it fits ext4's limit of 16
// bytes for a label.
Argv Mkfs(const std::string& label = "/mnt/zorv/3.1",
          const std::string& link = "/dev/disk/by-slot/3-part1") {
  return {"mkfs.ext4", "-F", "-L", label, link, "-q"};
}
// Fields are device, mount point, type, options, dump and check pass. This is how the root record
// built in ResetModel must come out when fstab is written: device from its fstab name, options
// from fstabOptions, last field from passno.
const FstabLine kRootLine{"UUID=0a1b2c3d", "/", "ext4", "errors=remount-ro", "0", "1"};
// The form taken by the sdb1 record of ResetModel, which sets no fstabOptions: the line then
// carries "rw,relatime" and a check pass of 0.
const FstabLine kKernelLine{"/dev/sdb1", "/mnt/zorv/3.1", "ext4", "rw,relatime", "0", "0"};
// The line for a volume mounted by label. Pass 2 lets fsck check it after the root filesystem, and
// nofail keeps a boot from failing when the disk is absent. Options and pass equal
// kVolumeMountOptions and kVolumeCheckPass, as the table test further down relies on.
const FstabLine kLabelLine{
    "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail", "0", "2"};

// A disk in slot 3 whose root filesystem is mounted and listed in fstab, and
// whose first partition once had an fstab line by its kernel name.
class MountVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.AddSlotDisk();
    ResetModel();
  }
  // Puts mount table, configuration and disk back to the starting point, so that a test can run
  // several rounds. Without it, the mount that ExpectMount adds to the table in one round would
  // make the next round find the volume already mounted.
  void ResetModel() {
    // The mount table shows the root alone. The model's record of sdb1 is thus an fstab line
    // without a mount behind it, and MountVolume still has to mount the volume.
    tree.SetMounts("/dev/vdc / ext4 rw,relatime 0 0\n");
    config = ReadConfig();
    disk = SlotDisk(2);
    Mount root = MountRecord("/dev/vdc", "/", "ext4", true, "UUID=0a1b2c3d");
    root.fstabOptions = "errors=remount-ro";
    root.passno = 1;
    config.mounts = {root, MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true)};
  }
  // MountVolume's first steps: fstab is written without the lines naming
  // the partition by its kernel device elsewhere (the one at the volume's
  // mount point gives way to the label line in its place), and the system
  // is read again.
  void ExpectDropAndSnapshot() {
    // Both lines survive this first write, since the kernel-name line sits at the volume's own
    // mount point. ExpectMount then expects a second write in which the new line has taken its
    // place.
    ExpectFstabWrite(host, {kRootLine, kKernelLine});
    // The fstab text handed back has to be the one just written: the model is rebuilt from this
    // reading, and the next expected write follows from the model.
    ExpectSnapshot(
        host, {FstabText({kRootLine, kKernelLine}), "", "[global]\nworkgroup = WORKGROUP\n", ""});
  }
  // Expects the steps of a mount that works: fstab written with the new line, mount point created,
  // mount script run, fstab read back, disk listed again. line[1] is the mount point. The listing
  // given here decides which filesystem and label the disk holds in the end.
  void ExpectMount(const FstabLine& line, const std::string& listingAfter) {
    ExpectFstabWrite(host, {kRootLine, line});
    host.Expect({"scripts/nkmount.sh", "create", line[1]}).Exits(0);
    // The script's exit status of 0 is not enough for success, so the action also enters the
    // partition in the mount table. The line is captured by value because the action runs later,
    // inside MountVolume, when a temporary passed by the test no longer exists.
    host.Expect({"scripts/nkmount.sh", "mount", line[1]}).Exits(0).Does([this, line] {
      tree.AddMount("/dev/sdb1", line[1]);
    });
    ExpectFstabRead(host, {kRootLine, line});
    host.Expect(LsblkArgv("/dev/sdb")).Prints(listingAfter).Exits(0);
  }
  // The superblock read before the mount, from a capture of dumpe2fs -h.
  void ExpectCheck(const std::string& capture = "dumpe2fs-clean") {
    // Expected where an existing labelled ext4 is about to be mounted. The tests that have just
    // formatted the partition, could not probe it or find it mounted already expect no such read.
    host.Expect({"dumpe2fs", "-h", "/dev/disk/by-slot/3-part1"})
        .ReplaysCapture(std::string(kHealth) + capture);
  }
  // Sets what the model believes about volume 1, as if lsblk had reported it. An ext4 type with a
  // label lets MountVolume go ahead at once; if either is empty it asks blkid first.
  void SetVolume(const std::string& fsType, const std::string& label) {
    disk.volumes[1].fsType = fsType;
    disk.volumes[1].label = label;
  }

  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
};

// Type and label are already known from the model, so neither blkid nor mkfs.ext4 is expected: the
// path goes from the fstab write to the superblock check and the mount.
TEST_F(MountVolumeTest, LabelledVolumeIsMountedByLabelWithoutFormat) {
  SetVolume("ext4", "/mnt/zorv/3.1");
  ExpectDropAndSnapshot();
  ExpectCheck();
  ExpectMount(kLabelLine, SdbListing("ext4", "/mnt/zorv/3.1"));
  EXPECT_TRUE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_mount_volume.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress,
                          "Filesystem '/mnt/zorv/3.1' mounted successfully on "
                          "'LABEL=/mnt/zorv/3.1'"));
}

// lsblk read while udev still processes the partition shows no filesystem;
// the partition itself carries the module's filesystem and is not wiped.
TEST_F(MountVolumeTest, RacingUdevDoesNotLeadToAFormat) {
  // The empty type and label come from a real refresh instead of SetVolume, so the test covers the
  // way from lsblk's rows to the decision not to format.
  host.Expect(LsblkArgv("/dev/sdb")).ReplaysCapture("lsblk-two-parts-racing-udev");
  // An unchanged disk skips the node check in RefreshDisk, which would otherwise add a status of
  // its own.
  disk.state = kUnchanged;
  ASSERT_TRUE(RefreshDisk(disk, config));
  ASSERT_EQ(disk.volumes[1].label, "");
  ASSERT_EQ(disk.volumes[1].fsType, "");
  disk.state = kUnchanged;
  // Drops the refresh's own lsblk run, so that the golden trail and the status list below hold
  // just what MountVolume did.
  host.ClearRecords();

  ExpectDropAndSnapshot();
  // The probe finds the labelled ext4 that lsblk missed. Its answer takes the place of the empty
  // values in the model, and the mount goes on by label.
  host.Expect(Blkid()).ReplaysCapture(std::string(kProbes) + "blkid-module-filesystem");
  ExpectCheck();
  ExpectMount(kLabelLine, SdbListing("ext4", "/mnt/zorv/3.1"));
  EXPECT_TRUE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_mount_racing_udev.txt", Trail(host));
  for (const Argv& argv : host.Programs()) EXPECT_NE(argv[0], "mkfs.ext4");
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
}

// A labelled ext4 is kept even when the label is not the module's own. The fstab device becomes
// LABEL=my disk with a plain blank, while lsblk prints the same label as my\x20disk; after the
// final refresh the model holds the unescaped form again.
TEST_F(MountVolumeTest, ProbedLabelIsUsedAsProbed) {
  SetVolume("ext4", "");
  ExpectDropAndSnapshot();
  host.Expect(Blkid()).ReplaysCapture(std::string(kProbes) + "blkid-label-with-blank");
  ExpectCheck();
  ExpectMount(
      {"LABEL=my disk", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail", "0", "2"},
      SdbListing("ext4", "my\\x20disk"));
  EXPECT_TRUE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(disk.volumes[1].label, "my disk");
}

// An ext4 without a label is formatted just like a blank partition, since the module needs both
// type and label to keep a filesystem. In both rounds the probe succeeded and so gave a definite
// answer, unlike the failed probes in UnprobedPartitionIsNotFormatted.
TEST_F(MountVolumeTest, ForeignOrEmptyPartitionsAreFormatted) {
  for (const char* probe : {"blkid-ext4-without-label", "blkid-blank"}) {
    SCOPED_TRACE(probe);
    host.ClearRecords();
    ResetModel();
    SetVolume("ext4", "");
    ExpectDropAndSnapshot();
    host.Expect(Blkid()).ReplaysCapture(std::string(kProbes) + probe);
    host.ExpectCapture("mkfs-ext4");
    // The disk is listed once right after the format, to learn the new label for the fstab line,
    // and a second time after the mount as part of ExpectMount.
    host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("ext4", "/mnt/zorv/3.1")).Exits(0);
    ExpectMount(kLabelLine, SdbListing("ext4", "/mnt/zorv/3.1"));
    EXPECT_TRUE(MountVolume(disk, config, 1));
    EXPECT_TRUE(host.Unexpected().empty());
    // 6 is reported when the format begins, and 0 once the mount has succeeded. FormatVolume
    // itself sends no closing status when it succeeds.
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 6", "volume 3.1: 0"}));
    EXPECT_TRUE(host.Logged(kLogProgress, "Filesystem created successfully on /dev/sdb1"));
  }
  // The records are cleared at the start of each round, so this trail is that of the last one, the
  // blank partition.
  testing::ExpectGolden("operations_mount_after_format.txt", Trail(host));
}

// Even after a successful format lsblk may still show no filesystem. The two blkid expectations
// have the same arguments and differ in their answers: blank before the format, the module's
// filesystem after it. Without the second probe there would be no label to mount by.
TEST_F(MountVolumeTest, FormattedVolumeIsProbedWhenLsblkLagsAgain) {
  SetVolume("", "");
  ExpectDropAndSnapshot();
  host.Expect(Blkid()).ReplaysCapture(std::string(kProbes) + "blkid-blank");
  host.ExpectCapture("mkfs-ext4");
  host.Expect(LsblkArgv("/dev/sdb")).ReplaysCapture("lsblk-two-parts-racing-udev");
  host.Expect(Blkid()).ReplaysCapture(std::string(kProbes) + "blkid-module-filesystem");
  ExpectMount(kLabelLine, SdbListing("ext4", "/mnt/zorv/3.1"));
  EXPECT_TRUE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
}

// A probe that fails says nothing about what the partition holds, so it must not lead to a format
// that could destroy data. MountVolume goes on with the kernel device name, because no label is
// known, and can still succeed.
TEST_F(MountVolumeTest, UnprobedPartitionIsNotFormatted) {
  SetVolume("", "");
  ExpectDropAndSnapshot();
  // blkid exits with 8 when its low-level probing gives an ambivalent result, for instance when
  // signatures of several filesystems are found.
  host.Expect(Blkid()).PrintsError("blkid: ambivalent result\n").Exits(8);
  ExpectMount({"/dev/sdb1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail", "0", "2"},
              SdbListing("", ""));
  EXPECT_TRUE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogFailure, "Not formatting /dev/disk/by-slot/3-part1"));

  // A probe that cannot be started does not format either.
  host.ClearRecords();
  // Needed because the first round left sdb1 in the mount table. The fresh disk has no labelled
  // ext4 in its model either, so blkid is asked again.
  ResetModel();
  ExpectDropAndSnapshot();
  host.Expect(Blkid()).FailsToStart(2);
  ExpectMount({"/dev/sdb1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail", "0", "2"},
              SdbListing("", ""));
  EXPECT_TRUE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
}

// A failed format does not end the operation: the mount is still tried, by /dev/sdb1 because no
// label was written. The result is false here because the mount fails as well.
TEST_F(MountVolumeTest, FailedFormatMountsByKernelDevice) {
  SetVolume("", "");
  ExpectDropAndSnapshot();
  host.Expect(Blkid()).ReplaysCapture(std::string(kProbes) + "blkid-blank");
  host.Expect(Mkfs()).Prints("mkfs.ext4: Device size reported to be zero.").Exits(1);
  ExpectFstabWrite(host, {kRootLine,
                          {"/dev/sdb1", "/mnt/zorv/3.1", "ext4",
                           "relatime,errors=remount-ro,nofail", "0", "2"}});
  host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/3.1"}).Exits(0);
  // mount(8) uses exit status 32 for a failed mount. The script's error text must reach the log,
  // but the disk is not listed again after a failure, although fstab is still read back.
  host.Expect({"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"})
      .PrintsError("mount: wrong fs type\n")
      .Exits(32);
  ExpectFstabRead(host, {kRootLine,
                         {"/dev/sdb1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail",
                          "0", "2"}});
  EXPECT_FALSE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogSerious,
                          "Error formatting filesystem on /dev/sdb1: 'mkfs.ext4: Device size "
                          "reported to be zero.' (1)"));
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Error mounting filesystem '/mnt/zorv/3.1' on '/dev/sdb1' - mount: "
                          "wrong fs type\n"));
  // The three statuses follow the steps: 6 when the format starts, -6 when mkfs.ext4 exits with an
  // error, -10 when the mount fails too.
  EXPECT_EQ(Statuses(host),
            (std::vector<std::string>{"volume 3.1: 6", "volume 3.1: -6", "volume 3.1: -10"}));
}

// Mounted by label and exported: the mount table shows the kernel device for
// both, but only a line that names the partition by its kernel device, at
// another mount point, gives way; the volume's own lines stay and the volume
// counts as mounted.
TEST_F(MountVolumeTest, OnlyLinesNamingTheKernelDeviceGiveWay) {
  SetVolume("ext4", "/mnt/zorv/3.1");
  // The table shows sdb1 at three mount points: the volume's own, the export's bind mount and a
  // leftover. The kernel name alone cannot tell them apart, so the decision has to come from the
  // fstab lines.
  tree.SetMounts(
      "/dev/vdc / ext4 rw,relatime 0 0\n/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /nfs3.1 ext4 rw,relatime 0 0\n/dev/sdb1 /mnt/zorv/old ext4 rw,relatime 0 0\n");
  const FstabLine bindLine{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"};
  const FstabLine oldLine{"/dev/sdb1", "/mnt/zorv/old", "ext4", "defaults", "0", "0"};
  // The records are built by RefreshMounts from the fstab text and the mount table instead of by
  // hand, so they carry both the kernel device and the name used in fstab. Four lines give four
  // records.
  config.mounts.clear();
  host.Expect({"scripts/networkstorage_nkfstab.sh", "read"})
      .Prints(FstabText({kRootLine, kLabelLine, bindLine, oldLine}))
      .Exits(0);
  config.RefreshMounts();
  ASSERT_EQ(config.mounts.size(), 4u);

  // The bind line goes with the mount table's type; the script keeps the
  // line in fstab, whose device and options are the same.
  ExpectFstabWrite(
      host, {kRootLine, kLabelLine, {"/mnt/zorv/3.1", "/nfs3.1", "ext4", "bind,nofail", "0", "0"}});
  // The file read back has lost the line for /mnt/zorv/old and still shows the bind line with type
  // "none", as the script left it, not with the "ext4" that was passed to it.
  ExpectSnapshot(host, {FstabText({kRootLine, kLabelLine, bindLine}), "",
                        "[global]\nworkgroup = WORKGROUP\n", ""});
  // The volume is found mounted after the first write and snapshot, so no mount script, superblock
  // check or second fstab write is expected.
  EXPECT_TRUE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_mount_keeps_own_lines.txt", Trail(host));
  EXPECT_TRUE(
      host.Logged(kLogProgress, "Filesystem already mounted with the label 'LABEL=/mnt/zorv/3.1"));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
  // The model follows the file: the dropped line is no longer there to be
  // written back by the next write.
  for (const Mount& mount : config.mounts) {
    // The leftover is still mounted, so a record of it may remain in the model, but it must no
    // longer be marked as an fstab entry. The other records must keep their mark.
    EXPECT_EQ(mount.fstabEntry, mount.mountPath != "/mnt/zorv/old") << mount.mountPath;
  }
}

// Both ids are refused before a program runs. Id 0 names no volume, so its status goes to the disk
// as a whole ("disk 3"), while 7 is reported as volume 3.7 although the disk holds just volumes 1
// and 2.
TEST_F(MountVolumeTest, UnknownVolumeIsRefused) {
  EXPECT_FALSE(MountVolume(disk, config, 0));
  EXPECT_FALSE(MountVolume(disk, config, 7));
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"disk 3: -10", "volume 3.7: -10"}));
  EXPECT_TRUE(host.Logged(
      kLogFailure, "Cannot mount filesystem on disk '/dev/sdb': have no info about volume id (7)"));
}

// A pulled disk's volume: its slot link names no partition, nothing runs.
TEST_F(MountVolumeTest, AVolumeWhoseLinkLeadsNowhereIsNotMounted) {
  SetVolume("ext4", "/mnt/zorv/3.1");
  // With the link gone MountVolume has to stop before its first fstab write, otherwise the file
  // would be changed for a disk that is not there.
  tree.Remove("/dev/disk/by-slot/3-part1");
  EXPECT_FALSE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -10"}));
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Cannot mount filesystem on disk '/dev/sdb': /dev/disk/by-slot/3-part1 "
                          "does not lead to a partition (no disk in slot 3?)"));
}

// When the mount point cannot be created the mount script is not called with "mount". The new line
// has been written by then, and fstab is still read back so that the model follows the file.
TEST_F(MountVolumeTest, MountPointNotCreated) {
  SetVolume("ext4", "/mnt/zorv/3.1");
  ExpectDropAndSnapshot();
  ExpectCheck();
  ExpectFstabWrite(host, {kRootLine, kLabelLine});
  host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/3.1"}).Exits(1);
  ExpectFstabRead(host, {kRootLine, kLabelLine});
  EXPECT_FALSE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -10"}));
}

// The steps of the write are spelled out because the second entry has to fail. Entries are added
// one by one to /etc/fstab.nk; after the failed one nothing more may run, neither the mount script
// nor a read of fstab. The status is -9 here, against -10 for a failed mount.
TEST_F(MountVolumeTest, FstabNotWritten) {
  SetVolume("ext4", "/mnt/zorv/3.1");
  ExpectDropAndSnapshot();
  ExpectCheck();
  host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(0);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk", "UUID=0a1b2c3d",
               "/", "ext4", "errors=remount-ro", "0", "1"})
      .Exits(0);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk",
               "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail",
               "0", "2"})
      .PrintsError("disk full")
      .Exits(1);
  EXPECT_FALSE(MountVolume(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Failed to update fstab while mounting '/mnt/zorv/3.1' on "
                          "'LABEL=/mnt/zorv/3.1'"));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -9"}));
}

class MountEntryTest : public MountVolumeTest {
 protected:
  // Takes back the root setting that some of these tests force to 1 or 0, so it does not carry
  // over into later tests of the same process.
  void TearDown() override { SetModuleRunsAsRootForTests(-1); }
  // The bind mount of the export /nfs3.1 after fstab is written with these
  // lines: the owner changes around the mount (again after it when the
  // module does not run as root), and the mount table shows it from sdb1.
  void ExpectBindMount(const std::vector<FstabLine>& written, bool root = true) {
    const FstabLine bind{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"};
    ExpectFstabWrite(host, written);
    host.Expect({"scripts/nkmount.sh", "create", "/nfs3.1"}).Exits(0);
    // Only the source: the directory beneath the bind mount stays root's.
    ExpectOwnerChange(host, "/mnt/zorv/3.1");
    host.Expect({"scripts/nkmount.sh", "mount", "/nfs3.1"}).Exits(0).Does([this] {
      tree.AddMount("/dev/sdb1", "/nfs3.1");
    });
    // A module that is not root changes the owner again once the mount is in place, now at both
    // paths, since the export's path then shows the volume's own root directory.
    if (!root) {
      ExpectOwnerChange(host, "/mnt/zorv/3.1");
      ExpectOwnerChange(host, "/nfs3.1");
    }
    ExpectFstabRead(host, {bind});
    host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("ext4", "/mnt/zorv/3.1")).Exits(0);
  }
};

// A volume and a share that are already mounted, found although the volume's record has a trailing
// slash and other options than the ones asked for. No program may run for either.
TEST_F(MountEntryTest, ExistingFstabLineRunsNothing) {
  tree.SetMounts(
      "/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n/dev/sdb1 /nfs3.1 ext4 rw,relatime 0 0\n");
  // An fstab line written before "nofail" was added is still recognised.
  Mount known = MountRecord("/dev/sdb1", "/mnt/zorv/3.1/", "ext4", true, "LABEL=/mnt/zorv/3.1");
  known.device = "LABEL=/mnt/zorv/3.1";
  config.mounts = {known, MountRecord("/mnt/zorv/3.1", "/nfs3.1", "none", true)};
  // -99 is a value that MountEntry does not set in these tests, so it shows whether the code was
  // written at all.
  int32_t code = -99;
  EXPECT_TRUE(MountEntry(disk, "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", kVolumeMountOptions,
                         config, 1, code, false));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(
      host.Logged(kLogProgress, "Filesystem already mounted with the label 'LABEL=/mnt/zorv/3.1"));
  code = -99;
  // For a share, being mounted already gives false and leaves the code untouched. False alone
  // therefore does not mean a failed mount; a failure also sets the code to -10, as in
  // ShareFailuresLeaveReportingToTheCaller.
  EXPECT_FALSE(MountEntry(disk, "/mnt/zorv/3.1", "/nfs3.1", "none", kBindMountOptions, config, 1,
                          code, true));
  EXPECT_EQ(code, -99);
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
}

// The fstab line alone, or a mount at the mount point, is no mount of the
// volume: only the mount table showing the partition that the slot's link
// names now counts, before and after the mount script ran.
TEST_F(MountEntryTest, AMountCountsOnlyFromTheVolumesPartitionNow) {
  const std::string kRoot = "/dev/vdc / ext4 rw,relatime 0 0\n";
  // One situation per row: what is mounted before, how the unmount ends and what the script leaves
  // behind, then the expected status and log text. /dev/sdb1 is the partition that the slot's link
  // names throughout.
  struct Case {
    const char* name;
    std::string mountedBefore;    // the source mounted at /mnt/zorv/3.1, if any
    int unmountExit;              // -1: no unmount expected
    std::string mountedByScript;  // what the mount script leaves mounted there
    int32_t status;
    int32_t level;
    const char* log;
  };
  const Case cases[] = {
      {"mounted from the partition", "/dev/sdb1", -1, "", 0, kLogProgress,
       "Filesystem already mounted with the label 'LABEL=/mnt/zorv/3.1"},
      {"the fstab line, nothing mounted (lost at the boot)", "", -1, "/dev/sdb1", 0, kLogProgress,
       "Filesystem '/mnt/zorv/3.1' mounted successfully on 'LABEL=/mnt/zorv/3.1'"},
      {"mounted from the device of a disk that has gone", "/dev/sdx1", 0, "/dev/sdb1", 0,
       kLogFailure,
       "Filesystem '/mnt/zorv/3.1' is mounted from /dev/sdx1, not from /dev/sdb1: unmounting it"},
      {"the gone device's mount stays", "/dev/sdx1", 1, "", -10, kLogFailure,
       "Error mounting filesystem '/mnt/zorv/3.1' on 'LABEL=/mnt/zorv/3.1' - /dev/sdx1 stays "
       "mounted there"},
      {"the script exits 0, nothing is mounted (a label not found, nofail)", "", -1, "", -10,
       kLogFailure,
       "Error mounting filesystem '/mnt/zorv/3.1' on 'LABEL=/mnt/zorv/3.1' - the mount table "
       "shows nothing there, not /dev/sdb1"},
      {"the script mounted another device", "", -1, "/dev/sdc1", -10, kLogFailure,
       "the mount table shows /dev/sdc1 there, not /dev/sdb1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    tree.SetMounts(kRoot);
    if (!c.mountedBefore.empty()) tree.AddMount(c.mountedBefore, "/mnt/zorv/3.1");
    // The model knows the volume's fstab line (read while it was mounted).
    Mount known = MountRecord(c.mountedBefore.empty() ? "/dev/sdb1" : c.mountedBefore,
                              "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1");
    // With these two values the known record is written back exactly as kLabelLine; without them
    // it would come out with other options and a check pass of 0.
    known.fstabOptions = kVolumeMountOptions;
    known.passno = kVolumeCheckPass;
    config.mounts = {known};
    // False just for the first row, where the status is 0 and sdb1 is already mounted. The row
    // whose unmount exits 1 makes this true as well, so the condition below excludes it
    // separately: nothing is mounted over a device that stays.
    const bool mountRuns = c.status != 0 || c.mountedBefore != "/dev/sdb1";
    if (c.unmountExit >= 0) {
      host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(c.unmountExit).Does([&] {
        // The table loses the old mount only when the unmount succeeds. With exit 1 sdx1 remains
        // there, and that is what the expected message reports.
        if (c.unmountExit == 0) tree.SetMounts(kRoot);
      });
    }
    if (mountRuns && c.unmountExit != 1) {
      // The line is expected twice, once from the known record and once as the entry being
      // mounted. The read back afterwards shows it once.
      ExpectFstabWrite(host, {kLabelLine, kLabelLine});
      host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/3.1"}).Exits(0);
      host.Expect({"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"}).Exits(0).Does([&] {
        if (!c.mountedByScript.empty()) tree.AddMount(c.mountedByScript, "/mnt/zorv/3.1");
      });
      ExpectFstabRead(host, {kLabelLine});
      // The disk is listed again only after a successful mount; the rows that end with -10 stop
      // after reading fstab.
      if (c.status == 0) {
        host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("ext4", "/mnt/zorv/3.1")).Exits(0);
      }
    }
    int32_t code = -99;
    EXPECT_EQ(MountEntry(disk, "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", kVolumeMountOptions,
                         config, 1, code, false),
              c.status == 0);
    EXPECT_EQ(code, c.status);
    EXPECT_EQ(Statuses(host),
              (std::vector<std::string>{"volume 3.1: " + std::to_string(c.status)}));
    EXPECT_TRUE(host.Logged(c.level, c.log));
    EXPECT_TRUE(host.Unexpected().empty());
  }
}

// A bind mount of an export that the mount table shows from a gone device
// (its volume's disk was pulled) is made again from the partition there now.
TEST_F(MountEntryTest, ABindMountOfAGoneDeviceIsMadeAgain) {
  SetModuleRunsAsRootForTests(1);
  tree.SetMounts("/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n/dev/sdx1 /nfs3.1 ext4 rw 0 0\n");
  config.mounts = {MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1"),
                   MountRecord("/dev/sdx1", "/nfs3.1", "none", true, "/mnt/zorv/3.1")};
  // Makes the known record come out as the bind line, so the write expected below holds it twice:
  // from the record and from the entry being mounted.
  config.mounts[1].fstabOptions = kBindMountOptions;
  const FstabLine bind{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"};
  // The stale mount has to leave the table before the new one is made. The volume's own mount
  // stays, since it is the source of the bind mount.
  host.Expect({"scripts/nkmount.sh", "umount", "/nfs3.1"}).Exits(0).Does([this] {
    tree.SetMounts("/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n");
  });
  ExpectBindMount(
      {{"LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "rw,relatime", "0", "0"}, bind, bind});
  int32_t code = -99;
  EXPECT_TRUE(MountEntry(disk, "/mnt/zorv/3.1", "/nfs3.1", "none", kBindMountOptions, config, 1,
                         code, true));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Share '/nfs3.1' is mounted from /dev/sdx1, not from /dev/sdb1: "
                          "unmounting it"));
}

// Runs the same bind mount as root and as another user; the second round adds the owner changes
// after the mount. The code is set to 0 in both, but no status is sent, because the caller reports
// for shares.
TEST_F(MountEntryTest, BindMountOfAShare) {
  const FstabLine bind{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"};
  for (int root : {1, 0}) {
    SCOPED_TRACE(root);
    host.ClearRecords();
    tree.SetMounts("/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n");
    config.mounts = {MountRecord("/dev/sdb1", "/mnt/zorv/3.1")};
    SetModuleRunsAsRootForTests(root);
    ExpectBindMount({bind}, root == 1);
    int32_t code = -99;
    EXPECT_TRUE(MountEntry(disk, "/mnt/zorv/3.1", "/nfs3.1", "none", kBindMountOptions, config, 1,
                           code, true));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(host.Unexpected().empty());
    EXPECT_TRUE(Statuses(host).empty()) << "the share operation reports";
    EXPECT_TRUE(
        host.Logged(kLogProgress, "Share '/nfs3.1' mounted successfully on '/mnt/zorv/3.1'"));
  }
  // The records were cleared before the second round, so the golden file holds the trail of the
  // module not running as root.
  testing::ExpectGolden("operations_bind_mount_not_root.txt", Trail(host));
}

// Two failures at different steps, both giving false and -10 without a status. For a share even a
// failed fstab write gives -10, where MountVolume reports -9 for a volume.
TEST_F(MountEntryTest, ShareFailuresLeaveReportingToTheCaller) {
  config.mounts = {MountRecord("/dev/sdb1", "/mnt/zorv/3.1")};
  SetModuleRunsAsRootForTests(1);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(1);
  int32_t code = 0;
  EXPECT_FALSE(MountEntry(disk, "/mnt/zorv/3.1", "/nfs3.1", "none", kBindMountOptions, config, 1,
                          code, true));
  EXPECT_EQ(code, -10);

  // The bind line is expected once, so the first attempt, which failed while writing fstab, must
  // not have left an entry in the model. The volume's record is not marked as an fstab line and is
  // not written.
  ExpectFstabWrite(host, {{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"}});
  host.Expect({"scripts/nkmount.sh", "create", "/nfs3.1"}).Exits(0);
  // Failing at the owner of the source does not stop the operation: the mount is still attempted,
  // and it is the mount that decides the result.
  host.Expect({"scripts/nkstat.sh", "/mnt/zorv/3.1"}).Exits(1);
  host.Expect({"scripts/nkmount.sh", "mount", "/nfs3.1"}).FailsToStart(2);
  ExpectFstabRead(host, {{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"}});
  code = 0;
  EXPECT_FALSE(MountEntry(disk, "/mnt/zorv/3.1", "/nfs3.1", "none", kBindMountOptions, config, 1,
                          code, true));
  EXPECT_EQ(code, -10);
  EXPECT_TRUE(host.Logged(kLogFailure, "Error mounting share '/nfs3.1' on '/mnt/zorv/3.1' - "));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(Statuses(host).empty());
}

// FormatVolume reports 6 before mkfs.ext4 runs and leaves the final status to its caller. A
// program that cannot be started is logged with its full command line, but gets no -6, unlike one
// that runs and exits with an error.
TEST(FormatVolume, ReportsProgressAndFailures) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();
  Disk disk = SlotDisk(2);
  host.ExpectCapture("mkfs-ext4");
  EXPECT_TRUE(FormatVolume(disk, 1));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 6"}));
  EXPECT_EQ(host.Runs()[0].mode, 10);

  host.ClearRecords();
  host.Expect(Mkfs("/mnt/zorv/3.2", "/dev/disk/by-slot/3-part2")).FailsToStart(2);
  EXPECT_FALSE(FormatVolume(disk, 2));
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Failed to execute 'mkfs.ext4 -F -L /mnt/zorv/3.2 "
                          "/dev/disk/by-slot/3-part2 -q'. Error code: 2"));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.2: 6"})) << "no final status";
}

TEST(ParseProbeListing, TypeAndUnescapedLabel) {
  FilesystemProbe probe = ParseProbeListing(testing::ReadFile(
      testing::CaptureDirectory() + "/../operations/blkid-label-with-blank.stdout"));
  EXPECT_EQ(probe.type, "ext4");
  EXPECT_EQ(probe.label, "my disk");
  // Once C++ has read the literal, the label is a\$b\"c with its backslashes, which the parser has
  // to remove. PART_ENTRY_TYPE comes last on purpose: matching keys by their ending would replace
  // the type xfs with x.
  probe = ParseProbeListing("LABEL=a\\$b\\\"c\nTYPE=xfs\nPART_ENTRY_TYPE=x\n");
  EXPECT_EQ(probe.label, "a$b\"c");
  EXPECT_EQ(probe.type, "xfs");
  // Both conditions must hold for a partition to be kept without a format: type ext4 and a label
  // that is not empty. What the label says does not matter.
  EXPECT_FALSE(IsLabelledExt4(probe.type, probe.label));
  EXPECT_TRUE(IsLabelledExt4("ext4", "x"));
  EXPECT_FALSE(IsLabelledExt4("ext4", ""));
}

}  // namespace
}  // namespace nk
