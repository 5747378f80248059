// What the module published of a disk that left slot 3 is cleared, and only
// that: slot 31's names begin with the same digit, a site share and a
// mount that is still alive stay.
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/slot_leftovers.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

NfsExport Export(const std::string& host) {
  NfsExport exported;
  exported.state = kUnchanged;
  exported.clients = {{host, "rw", kUnchanged}};
  return exported;
}

const FstabLine kRoot{"UUID=0a1b2c3d", "/", "ext4", "errors=remount-ro", "0", "1"};
const FstabLine kVolume31{
    "LABEL=/mnt/zorv/31.1", "/mnt/zorv/31.1", "ext4", "relatime,nofail", "0", "0"};
const FstabLine kVolume32{
    "LABEL=/mnt/zorv/3.2", "/mnt/zorv/3.2", "ext4", "relatime,nofail", "0", "0"};

TEST(ClearSlotPublications, TheFormerDisksPublicationsGoAndNothingElse) {
  TestHost host;
  SystemTree tree;
  // Slot 3's former disk was /dev/sdx (its nodes are gone); /dev/sdz2 is
  // alive; slot 31's disk /dev/sdy has gone as well.
  tree.AddNode("/dev/sdz2");
  tree.SetMounts(
      "/dev/vdc / ext4 rw 0 0\n/dev/sdx1 /mnt/zorv/3.1 ext4 rw 0 0\n"
      "/dev/sdz2 /mnt/zorv/3.2 ext4 rw 0 0\n/dev/sdy1 /mnt/zorv/31.1 ext4 rw 0 0\n"
      "/dev/sdx1 /nfs3.1 ext4 rw 0 0\n");
  CSystemConfig config = ReadConfig();
  config.targets = {
      TargetRecord("1", "iqn.vozizoduvivod:disk3.vol1.abc123", "/dev/disk/by-slot/3-part1"),
      TargetRecord("2", "iqn.site:cams", "/dev/disk/by-slot/3-part2"),
      TargetRecord("3", "iqn.vozizoduvivod:disk31.vol1.abc123", "/dev/disk/by-slot/31-part1")};
  config.sambaSections = {ShareRecord("disk3.1", "/mnt/zorv/3.1"),
                          ShareRecord("disk31.1", "/mnt/zorv/31.1"),
                          ShareRecord("cams", "/mnt/zorv/3.1")};
  config.nfsExports = {{"/nfs3.1", Export("10.0.0.5")}, {"/nfs31.1", Export("10.0.0.6")}};

  const std::vector<FstabLine> before{
      kRoot,
      {"LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,nofail", "0", "0"},
      kVolume32,
      kVolume31,
      {"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"}};
  ExpectFstabRead(host, before);
  ExpectTargetsWrite(
      host, {{"iqn.vozizoduvivod:disk31.vol1.abc123", "/dev/disk/by-slot/31-part1", "ALL"}});
  host.Expect({"tgt-admin", "--delete", "tid=1", "--force"}).Exits(0);
  host.Expect({"tgt-admin", "--delete", "tid=2", "--force"}).Exits(0);
  ExpectSambaWrite(
      host, {ShareRecord("disk31.1", "/mnt/zorv/31.1"), ShareRecord("cams", "/mnt/zorv/3.1")});
  ExpectExportsWrite(host, {"/nfs31.1 10.0.0.6(rw) "});
  ExpectFstabWrite(host, {kRoot, kVolume32, kVolume31});
  // Last mounted first: the bind mount goes before its volume.
  host.Expect({"scripts/nkmount.sh", "umount", "/nfs3.1"}).Exits(0);
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  ExpectFstabRead(host, {kRoot, kVolume32, kVolume31});

  EXPECT_TRUE(ClearSlotPublications(config, 3));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_clear_slot.txt", Trail(host));
  for (const char* line :
       {"iscsi target iqn.vozizoduvivod:disk3.vol1.abc123 of the disk that left slot 3 removed",
        "iscsi target iqn.site:cams of the disk that left slot 3 removed",
        "samba share 'disk3.1' of the disk that left slot 3 removed",
        "NFS share '/nfs3.1' of the disk that left slot 3 removed",
        "fstab lines of the disk that left slot 3 removed",
        "'/nfs3.1' of the disk that left slot 3 (/dev/sdx1) unmounted",
        "'/mnt/zorv/3.1' of the disk that left slot 3 (/dev/sdx1) unmounted"}) {
    EXPECT_TRUE(host.Logged(kLogProgress, line)) << line;
  }
}

// Every step is tried; a failing one makes the whole false.
TEST(ClearSlotPublications, AFailedStepIsReportedAndTheOthersStillRun) {
  TestHost host;
  SystemTree tree;
  tree.SetMounts("/dev/vdc / ext4 rw 0 0\n/dev/sdx1 /mnt/zorv/3.1 ext4 rw 0 0\n");
  CSystemConfig config = ReadConfig();
  config.targets = {
      TargetRecord("1", "iqn.vozizoduvivod:disk3.vol1.abc123", "/dev/disk/by-slot/3-part1")};
  ExpectFstabRead(host, {kRoot});
  ExpectTargetsWrite(host, {});
  host.Expect({"tgt-admin", "--delete", "tid=1", "--force"}).Prints("in use").Exits(22);
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  ExpectFstabRead(host, {kRoot});
  EXPECT_FALSE(ClearSlotPublications(config, 3));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "tgt-admin error '22' while deleting iscsi target "
                          "iqn.vozizoduvivod:disk3.vol1.abc123 - in use"));
  EXPECT_TRUE(host.Logged(kLogProgress, "'/mnt/zorv/3.1' of the disk that left slot 3"));
}

}  // namespace
}  // namespace nk
