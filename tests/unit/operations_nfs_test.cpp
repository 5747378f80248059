// NFS exports of mounted volumes: the bind mount, the client list and its
// options, the withdrawal, and client texts that must not reach the exports
// file.
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/client_addresses.h"
#include "operations/filesystem.h"
#include "operations/module_user.h"
#include "operations/nfs_shares.h"
#include "tests/support/script_runner.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

const char kOptions[] =
    "rw,all_squash,nohide,insecure,no_subtree_check,async,anonuid=1000,anongid=1000";
const FstabLine kRootLine{"UUID=0a1b2c3d", "/", "ext4", "rw,relatime", "0", "0"};
const FstabLine kLabelLine{
    "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail", "0", "0"};
const FstabLine kBindLine{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"};

class NfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetModuleRunsAsRootForTests(1);
    tree.AddSlotDisk();
    Mount label = MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1");
    label.fstabOptions = "relatime,errors=remount-ro,nofail";
    config.mounts = {MountRecord("/dev/vdc", "/", "ext4", true, "UUID=0a1b2c3d"), label};
  }
  void TearDown() override { SetModuleRunsAsRootForTests(-1); }
  void ExpectBindMount() {
    ExpectMountPoint(host, "/mnt/zorv/3.1");
    ExpectFstabWrite(host, {kRootLine, kLabelLine, kBindLine});
    host.Expect({"scripts/nkmount.sh", "create", "/nfs3.1"}).Exits(0);
    ExpectOwnerChange(host, "/mnt/zorv/3.1");
    ExpectOwnerChange(host, "/nfs3.1");
    host.Expect({"scripts/nkmount.sh", "mount", "/nfs3.1"}).Exits(0);
    ExpectFstabRead(host, {kRootLine, kLabelLine, kBindLine});
    host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("ext4", "/mnt/zorv/3.1")).Exits(0);
  }
  // The export of volume 1 as the model holds it after it was published.
  void Published(std::vector<NfsClient> clients) {
    // Recorded with the device text of its fstab line, so that the line is
    // recognised as written.
    Mount bind = MountRecord("/mnt/zorv/3.1", "/nfs3.1", "ext4", true, "/mnt/zorv/3.1");
    bind.type = "none";
    bind.fstabOptions = "bind,nofail";
    config.mounts.push_back(bind);
    config.nfsExports["/nfs3.1"].clients = std::move(clients);
    config.nfsExports["/nfs3.1"].state = kUnchanged;
    Volume& volume = disk.volumes[1];
    volume.type = kVolumeNfs;
    volume.location = "/nfs3.1";
    volume.mountPath = "/nfs3.1";
  }

  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
};

TEST_F(NfsTest, FirstExportBindMountsWritesExportsAndStartsTheServer) {
  ExpectBindMount();
  ExpectExportsWrite(
      host, {std::string("/nfs3.1 10.0.0.5(") + kOptions + ") 10.0.1.0/24(" + kOptions + ") "});
  host.Expect({"service", "nfs-kernel-server", "start"}).Exits(0);
  EXPECT_TRUE(ConfigureNfsShare(disk, config, "10.0.0.5, 10.0.1.0/24", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_nfs_configure.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "NFS share '/nfs3.1' added successfully"));
  EXPECT_TRUE(host.Logged(kLogProgress, "[rich] Disk (3 /dev/sdb), part (1, /dev/sdb1), "));
}

TEST_F(NfsTest, ReconfiguringReplacesHostsAndKeepsTheirOptions) {
  Published({{"10.0.0.5", "ro,sync", kUnchanged}, {"10.0.0.6", kOptions, kUnchanged}});
  // The bind line is in fstab: nothing is mounted again; an empty piece
  // never becomes a client; the server already runs.
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  ExpectExportsWrite(host, {std::string("/nfs3.1 10.0.0.5(ro,sync) 10.0.0.7(") + kOptions + ") "});
  EXPECT_TRUE(ConfigureNfsShare(disk, config, " 10.0.0.5,, 10.0.0.7 ,", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_nfs_reconfigure.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
}

TEST_F(NfsTest, OnePieceWithATrailingComma) {
  config.nfsExports["/srv"].clients = {{"127.0.0.1", "rw", kUnchanged}};
  ExpectBindMount();
  ExpectExportsWrite(host,
                     {std::string("/nfs3.1 10.0.0.5(") + kOptions + ") ", "/srv 127.0.0.1(rw) "});
  EXPECT_TRUE(ConfigureNfsShare(disk, config, "10.0.0.5,", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  for (const Argv& argv : host.Programs()) EXPECT_NE(argv[0], "service");
}

TEST_F(NfsTest, RefusedBeforeAnythingIsDone) {
  EXPECT_FALSE(ConfigureNfsShare(disk, config, nullptr, 1));
  EXPECT_FALSE(ConfigureNfsShare(disk, config, "", 1));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Failed to configure NFS share because ip address is not provided"));
  EXPECT_FALSE(ConfigureNfsShare(disk, config, "10.0.0.5", 4));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Failed to configure NFS share because partition 4 not found"));
  ExpectMountPoint(host, "/mnt/zorv/3.1", false);
  EXPECT_FALSE(ConfigureNfsShare(disk, config, "10.0.0.5", 1));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "error creating nfs share for /dev/sdb1 - partition not mounted"));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(host.Programs().size(), 1u) << "only the query";
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -19", "volume 3.1: -19",
                                                      "volume 3.4: -19", "volume 3.1: -19"}));
}

TEST_F(NfsTest, HostileClientTextsAreRefused) {
  struct Case {
    const char* address;
    const char* logged;
  } cases[] = {
      {"10.0.0.5(rw,no_root_squash)", "client '10.0.0.5(rw' refused, it holds a parenthesis"},
      {"10.0.0.5\n/etc *(rw)", "client '10.0.0.5\\x0a/etc *(rw)' refused"},
      {"10.0.0.5, 10.0.0.6 *", "client '10.0.0.6 *' refused, it holds white space"},
      {"\"10.0.0.5\"", "it holds a quote"},
      {"'x'", "it holds a quote"},
      {"10.0.0.5)", "it holds a parenthesis"},
      {"10.0.0.5\x01", "client '10.0.0.5\\x01' refused, it holds a control character"},
      {"10.0.0.5\t*", "it holds white space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    host.ClearRecords();
    EXPECT_FALSE(ConfigureNfsShare(disk, config, c.address, 1));
    EXPECT_TRUE(host.Logged(kLogFailure, c.logged));
    EXPECT_TRUE(host.Programs().empty()) << "neither fstab nor /etc/exports is touched";
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -19"}));
  }
}

TEST_F(NfsTest, BindMountFailureIsReported) {
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(1);
  EXPECT_FALSE(ConfigureNfsShare(disk, config, "10.0.0.5", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(host.Programs().size(), 2u);
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -10"}));
}

TEST_F(NfsTest, RejectedExportsAreReported) {
  ExpectBindMount();
  ExpectExportsWrite(host, {std::string("/nfs3.1 10.0.0.5(") + kOptions + ") "}, false);
  host.Expect({"exportfs", "-ra"}).ReplaysCapture("exportfs-ra-bad");
  // The rejected file is put aside and the previous one restored.
  host.Expect({"scripts/nkexports.sh", "rename", "/etc/exports", "/etc/exports.err"}).Exits(0);
  host.Expect({"scripts/nkexports.sh", "rename", "/etc/exports.bak", "/etc/exports"}).Exits(0);
  host.Expect({"exportfs", "-ra"}).Exits(0);
  EXPECT_TRUE(ConfigureNfsShare(disk, config, "10.0.0.5", 1)) << "the bind mount was made";
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogFailure, "Error updating exports file when adding nfs share"));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -19"}));
}

TEST_F(NfsTest, RemoveDropsExportAndBothFstabLinesAndUnmountsBoth) {
  Published({{"10.0.0.5", kOptions, kUnchanged}});
  config.nfsExports["/srv"].clients = {{"127.0.0.1", "rw", kUnchanged}};
  tree.MakeDirectory("/nfs3.1");
  tree.MakeDirectory("/mnt/zorv/3.1");
  ExpectExportsWrite(host, {"/srv 127.0.0.1(rw) "});
  ExpectFstabWrite(host, {kRootLine});
  ExpectFstabRead(host, {kRootLine});
  host.Expect({"scripts/nkmount.sh", "umount", "/nfs3.1"}).Exits(0);
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  EXPECT_TRUE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_nfs_remove.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "nfs share '/nfs3.1' removed successfully"));
  EXPECT_FALSE(tree.Exists("/nfs3.1"));
  EXPECT_FALSE(tree.Exists("/mnt/zorv/3.1"));
}

TEST_F(NfsTest, RemoveFailures) {
  EXPECT_FALSE(RemoveNfsShare(disk, config, 9));
  EXPECT_TRUE(host.Logged(kLogFailure, "partition '9' not found"));
  EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "nfs share not found"));
  EXPECT_TRUE(host.Programs().empty());

  Published({{"10.0.0.5", kOptions, kUnchanged}});
  config.exportsRead = false;
  EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "Error updating exports file when deleting nfs share"));

  config.exportsRead = true;
  config.mountsRead = false;
  ExpectExportsWrite(host, {});
  EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.9: -20", "volume 3.1: -20",
                                                      "volume 3.1: -20", "volume 3.1: -9"}));
}

TEST_F(NfsTest, BindMountThatStaysReportsSeventeenThenMinusSeventeen) {
  CountedPauses pauses;
  Published({{"10.0.0.5", kOptions, kUnchanged}});
  tree.SetMounts(
      "/dev/vdc / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /nfs3.1 ext4 rw,relatime 0 0\n");
  ExpectExportsWrite(host, {});
  ExpectFstabWrite(host, {kRootLine});
  ExpectFstabRead(host, {kRootLine});
  host.Expect({"scripts/nkmount.sh", "umount", "/nfs3.1"}).Exits(32).Times(10);
  EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(pauses.count, 9);
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: -17"}));
  // Still mounted, but without fstab lines in the model as in the file: the
  // next write does not put them back, the next mount step writes its own.
  ASSERT_EQ(config.mounts.size(), 3u);
  for (const Mount& mount : config.mounts) {
    EXPECT_EQ(mount.fstabEntry, mount.mountPath == "/") << mount.mountPath;
  }
}

// A volume mounted by label and exported is published again with another
// address list, as the storage manager does it (mount, snapshot, export),
// with the real fstab script: fstab keeps both of the volume's lines.
TEST_F(NfsTest, RepublishingKeepsTheVolumesFstabLines) {
  const std::string fstab =
      "UUID=0a1b2c3d / ext4 errors=remount-ro 0 1\n"
      "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0\n"
      "/mnt/zorv/3.1 /nfs3.1 none bind,nofail 0 0\n";
  tree.MakeDirectory("/etc");
  tree.MakeDirectory("/run");
  std::ofstream(SystemPath("/etc/fstab")) << fstab;
  tree.SetMounts(
      "/dev/vdc / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /nfs3.1 ext4 rw,relatime 0 0\n");
  host.AnswerWith(testing::RealScripts(SystemPath(""), {"networkstorage_nkfstab.sh"}));
  host.Expect({"tgt-admin", "-s"}).Exits(0).Always();
  host.Expect({"scripts/nksmb.sh", "readconfig"}).Prints("[global]\n").Exits(0).Always();
  host.Expect({"exportfs", "-v"})
      .Prints(
          "/nfs3.1       \t10.0.0.5(async,wdelay,nohide,no_subtree_check,anonuid=1000,"
          "anongid=1000,sec=sys,rw,insecure,root_squash,all_squash)\n")
      .Exits(0)
      .Always();
  config.mounts.clear();
  config.RefreshSystemState();
  ASSERT_EQ(config.mounts.size(), 3u);
  Volume& volume = disk.volumes[1];
  volume.fsType = "ext4";
  volume.label = "/mnt/zorv/3.1";
  volume.type = kVolumeNfs;
  volume.location = volume.mountPath = "/nfs3.1";

  EXPECT_TRUE(MountVolume(disk, config, 1));
  config.RefreshSystemState();
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  ExpectExportsWrite(host, {std::string("/nfs3.1 10.0.0.7(") + kOptions + ") "});
  EXPECT_TRUE(ConfigureNfsShare(disk, config, "10.0.0.7", 1));

  EXPECT_EQ(testing::ReadFile(SystemPath("/etc/fstab")), fstab);
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(
      host.Logged(kLogProgress, "Filesystem already mounted with the label 'LABEL=/mnt/zorv/3.1"));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0", "volume 3.1: 0"}));
}

TEST(SplitClientHosts, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(SplitClientHosts("10.0.0.5, 10.0.1.0/24"),
            (std::vector<std::string>{"10.0.0.5", "10.0.1.0/24"}));
  EXPECT_EQ(SplitClientHosts("10.0.0.5,"), (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(SplitClientHosts(" , ,"), (std::vector<std::string>{}));
  EXPECT_EQ(SplitClientHosts("\t*.example.com \n"), (std::vector<std::string>{"*.example.com"}));
  for (const char* legal : {"10.0.0.5", "10.0.1.0/24", "*", "@cameras", "host-1.example.com",
                            "[fe80::1]", "fe80::/64"}) {
    EXPECT_EQ(NfsClientFault(legal), "") << legal;
    EXPECT_EQ(InitiatorFault(legal), "") << legal;
  }
  EXPECT_NE(InitiatorFault("10.0.0.5 10.0.0.6"), "");
  EXPECT_NE(InitiatorFault("10.0.0.5\r"), "");
  EXPECT_EQ(InitiatorFault("iqn.1994-05.com.redhat:client"), "");
}

}  // namespace
}  // namespace nk
