// Everything under the names of slot 3's volumes goes, and only that: slot
// 31's names begin with the same digit, a site share on a volume stays.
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

TEST(ClearSlotPublications, EveryNameOfTheSlotGoesAndNothingElse) {
  TestHost host;
  SystemTree tree;
  // Slot 3's former disk was /dev/sdx (its nodes are gone); /dev/sdz2 is
  // alive, mounted at one of slot 3's names all the same; slot 31's disk
  // /dev/sdy has gone as well.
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
  host.Expect({"exportfs", "-v"}).Prints("/nfs31.1\t10.0.0.6(rw)\n").Exits(0);
  // Last mounted first: the bind mount goes before its volume.
  host.Expect({"scripts/nkmount.sh", "umount", "/nfs3.1"}).Exits(0);
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.2"}).Exits(0);
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  ExpectFstabWrite(host, {kRoot, kVolume31}, {"/mnt/zorv/3.1", "/mnt/zorv/3.2", "/nfs3.1"});
  ExpectFstabRead(host, {kRoot, kVolume31});

  EXPECT_TRUE(ClearSlotPublications(config, 3));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_clear_slot.txt", Trail(host));
  for (const char* line :
       {"iscsi target iqn.vozizoduvivod:disk3.vol1.abc123 under the names of slot 3 removed",
        "iscsi target iqn.site:cams under the names of slot 3 removed",
        "samba share 'disk3.1' under the names of slot 3 removed",
        "NFS share '/nfs3.1' under the names of slot 3 removed",
        "fstab lines under the names of slot 3 removed: /mnt/zorv/3.1, /mnt/zorv/3.2, /nfs3.1",
        "'/nfs3.1' under the names of slot 3 (/dev/sdx1) unmounted",
        "'/mnt/zorv/3.2' under the names of slot 3 (/dev/sdz2) unmounted",
        "'/mnt/zorv/3.1' under the names of slot 3 (/dev/sdx1) unmounted"}) {
    EXPECT_TRUE(host.Logged(kLogProgress, line)) << line;
  }
}

// Another disk stands in slot 3 under the kernel name the former one had:
// the mount the former disk left at /mnt/zorv/3.1 names /dev/sdz1, a node
// that is there again. It is the former disk's all the same and goes, though
// a site share points into it; a repartition of the disk in the slot (its
// mounts alive) leaves it for that share.
TEST(ClearSlotPublications, TheFormerDisksMountsGoWhateverDeviceTheyName) {
  for (bool departed : {true, false}) {
    SCOPED_TRACE(departed ? "another disk in the slot" : "a repartition");
    TestHost host;
    SystemTree tree;
    tree.AddNode("/dev/sdz1");
    tree.SetMounts("/dev/vdc / ext4 rw 0 0\n/dev/sdz1 /mnt/zorv/3.1 ext4 rw 0 0\n");
    CSystemConfig config = ReadConfig();
    config.sambaSections = {ShareRecord("cams", "/mnt/zorv/3.1/cams")};
    const FstabLine line{
        "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,nofail", "0", "0"};
    ExpectFstabRead(host, {kRoot, line});
    host.Expect({"exportfs", "-v"}).Exits(0).Always();
    if (departed) {
      host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
      ExpectFstabWrite(host, {kRoot}, {"/mnt/zorv/3.1"});
      ExpectFstabRead(host, {kRoot});
    }
    EXPECT_EQ(ClearSlotPublications(config, 3, departed), departed);
    EXPECT_TRUE(host.Unexpected().empty()) << Trail(host);
    EXPECT_EQ(host.Logged(kLogProgress,
                          "'/mnt/zorv/3.1' under the names of slot 3 (/dev/sdz1) unmounted"),
              departed);
    EXPECT_EQ(host.Logged(kLogFailure,
                          "'/mnt/zorv/3.1' under the names of slot 3 is left mounted: "
                          "also shared by samba share(s) cams"),
              !departed);
  }
}

// What the module never saw under the slot's names goes too: an export line
// the server does not export, a bind line with nothing mounted, a configured
// target the daemon does not serve, a share spelt [Disk3.2]. The fault: a
// repartition, a publication and two withdrawals all left them.
TEST(ClearSlotPublications, StaleEntriesTheServicesDoNotServeGoToo) {
  TestHost host;
  SystemTree tree;
  tree.SetMounts("/dev/vdc / ext4 rw 0 0\n");
  tree.WriteFile("/etc/exports",
                 "/srv 127.0.0.1(rw)\n"
                 "/nfs3.1 10.0.0.5(rw,no_subtree_check,anonuid=0) *(ro) @cams fe80::1\n"
                 "/nfs31.1 10.0.0.6(rw)\n");
  tree.WriteFile("/etc/tgt/targets.conf",
                 "default-driver iscsi\n<target iqn.vozizoduvivod:disk3.vol2.old>\n"
                 "\tbacking-store /dev/disk/by-slot/3-part2\n</target>\n");
  CSystemConfig config = ReadConfig();
  IniSection share = ShareRecord("disk3.2", "/srv");  // read from [Disk3.2]
  config.sambaSections = {share};

  const FstabLine bind{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"};
  ExpectFstabRead(host, {kRoot, bind, kVolume31});
  ExpectTargetsWrite(host, {}, {"default-driver iscsi"}, {"iqn.vozizoduvivod:disk3.vol2.old"});
  ExpectSambaWrite(host, {});
  ExpectExportsWrite(host, {}, true, {"/nfs3.1"});
  host.Expect({"exportfs", "-v"}).Prints("/srv\t127.0.0.1(rw)\n").Exits(0);
  ExpectFstabWrite(host, {kRoot}, {"/nfs3.1"});
  ExpectFstabRead(host, {kRoot, kVolume31});

  EXPECT_TRUE(ClearSlotPublications(config, 3));
  EXPECT_TRUE(host.Unexpected().empty());
  for (const char* line :
       {"iscsi target iqn.vozizoduvivod:disk3.vol2.old under the names of slot 3 removed from the "
        "configuration",
        "samba share 'disk3.2' under the names of slot 3 removed",
        "NFS export line '/nfs3.1' under the names of slot 3 removed from /etc/exports",
        "fstab lines under the names of slot 3 removed: /nfs3.1"}) {
    EXPECT_TRUE(host.Logged(kLogProgress, line)) << line;
  }
}

// A withdrawal that keeps what a Samba share of 3.1 needs: its mount, its
// line and its share stay; the export of 3.1, its bind mount and line and its
// target go; nothing of 3.2 is touched.
TEST(WithdrawNames, APublicationKeepsWhatItNeedsAndNothingElse) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();
  tree.SetMounts(
      "/dev/vdc / ext4 rw 0 0\n/dev/sdb1 /mnt/zorv/3.1 ext4 rw 0 0\n"
      "/dev/sdb1 /nfs3.1 ext4 rw 0 0\n/dev/sdb2 /mnt/zorv/3.2 ext4 rw 0 0\n");
  CSystemConfig config = ReadConfig();
  config.targets = {
      TargetRecord("4", "iqn.vozizoduvivod:disk3.vol1.old", "/dev/disk/by-slot/3-part1")};
  config.sambaSections = {ShareRecord("disk3.1", "/mnt/zorv/3.1"),
                          ShareRecord("disk3.2", "/mnt/zorv/3.2")};
  config.nfsExports = {{"/nfs3.1", Export("*")}, {"/nfs3.2", Export("10.0.0.6")}};
  const FstabLine volume31{
      "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,nofail", "0", "0"};
  const FstabLine bind31{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"};
  config.mounts = {MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1"),
                   MountRecord("/dev/sdb1", "/nfs3.1", "ext4", true, "/mnt/zorv/3.1"),
                   MountRecord("/dev/sdb2", "/mnt/zorv/3.2", "ext4", true, "LABEL=/mnt/zorv/3.2")};
  config.mounts[0].fstabOptions = config.mounts[2].fstabOptions = "relatime,nofail";
  config.mounts[1].fstabOptions = "bind,nofail";
  for (const FstabLine& line : {volume31, bind31, kVolume32}) {
    FstabEntry entry;
    entry.device = line[0];
    entry.mountPath = line[1];
    config.fstabEntries.push_back(entry);
  }

  ExpectTargetsWrite(host, {});
  host.Expect({"tgt-admin", "--delete", "tid=4", "--force"}).Exits(0);
  ExpectExportsWrite(host, {"/nfs3.2 10.0.0.6(rw) "});
  host.Expect({"exportfs", "-v"}).Prints("/nfs3.2\t10.0.0.6(rw)\n").Exits(0);
  host.Expect({"scripts/nkmount.sh", "umount", "/nfs3.1"}).Exits(0);
  ExpectFstabWrite(host,
                   {{"LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,nofail", "0", "0"},
                    {"LABEL=/mnt/zorv/3.2", "/mnt/zorv/3.2", "ext4", "relatime,nofail", "0", "0"}},
                   {"/nfs3.1"});
  ExpectFstabRead(host, {volume31, kVolume32});

  EXPECT_EQ(WithdrawNames(config, NameScope{3, 1}, kKeepVolumeMount | kKeepShare), 0);
  EXPECT_TRUE(host.Unexpected().empty());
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
  EXPECT_TRUE(host.Logged(kLogProgress, "'/mnt/zorv/3.1' under the names of slot 3"));
}

}  // namespace
}  // namespace nk
