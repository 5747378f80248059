// Samba shares of mounted volumes: creating, removing and switching oplocks.
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/samba_shares.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

IniSection Global() {
  IniSection global;
  global.state = kUnchanged;
  global.name = "global";
  global.entries = {{"workgroup", "WORKGROUP"}};
  return global;
}

IniSection ExistingShare() {
  IniSection share = BuildShareSection(3, 1);
  share.state = kUnchanged;
  return share;
}

const FstabLine kRootLine{"UUID=0a1b2c3d", "/", "ext4", "rw,relatime", "0", "0"};

class SambaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.AddSlotDisk();
    ResetModel();
  }
  void ResetModel() {
    config.mounts = {
        MountRecord("/dev/vdc", "/", "ext4", true, "UUID=0a1b2c3d"),
        MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1")};
    config.sambaSections = {Global()};
  }
  // Volume 1 published as the share disk3.1.
  void PublishVolume() {
    Volume& volume = disk.volumes[1];
    volume.type = kVolumeSamba;
    volume.location = "disk3.1";
    volume.mountPath = "/mnt/zorv/3.1";
    config.sambaSections.push_back(ExistingShare());
  }

  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
};

TEST_F(SambaTest, CreateWritesTheShareAndHandsItToTheOwner) {
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  ExpectSambaWrite(host, {Global(), BuildShareSection(3, 1)});
  ExpectOwnerChange(host, "/mnt/zorv/3.1");
  EXPECT_TRUE(CreateSambaShare(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_samba_create.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "samba share created successfully for '/dev/sdb'"));
  EXPECT_TRUE(host.Logged(kLogProgress,
                          "changed ownership of samba share for disk mounted at '/mnt/zorv/3.1' to "
                          "user admin, userid 1000 groupid 1000"));
  EXPECT_EQ(config.sambaSections.size(), 1u) << "the model changes at the next snapshot";
}

TEST_F(SambaTest, ShareSectionHasItsNineEntriesInOrder) {
  IniSection section = BuildShareSection(3, 1);
  EXPECT_EQ(section.name, "disk3.1");
  EXPECT_EQ(section.state, kNew);
  EXPECT_EQ(section.entries, (std::vector<std::pair<std::string, std::string>>{
                                 {"comment", "Archive target for disk3.1"},
                                 {"path", "/mnt/zorv/3.1"},
                                 {"browsable", "yes"},
                                 {"read only", "no"},
                                 {"guest ok", "yes"},
                                 {"writable", "yes"},
                                 {"create mask", "0775"},
                                 {"directory mask", "0775"},
                                 {"valid users", "admin"}}));
}

TEST_F(SambaTest, CreateRefusals) {
  // Not a mount point, whatever the model says: the share would point into
  // the filesystem below it.
  ExpectMountPoint(host, "/mnt/zorv/3.1", false);
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  EXPECT_FALSE(CreateSambaShare(disk, config, 1));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "error creating samba share for /dev/sdb - partition not mounted"));
  ResetModel();
  IniSection deleted = ExistingShare();
  deleted.state = kDeleted;  // any state counts
  config.sambaSections.push_back(deleted);
  EXPECT_FALSE(CreateSambaShare(disk, config, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "samba share for /dev/sdb already exists"));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(host.Programs().size(), 2u) << "only the two queries";
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -7", "volume 3.1: 0"}));
}

TEST_F(SambaTest, CreateFailuresAfterTheCheck) {
  ExpectMountPoint(host, "/mnt/zorv/3.1", true, 2);
  config.sambaRead = false;  // the writer refuses
  EXPECT_FALSE(CreateSambaShare(disk, config, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "error writing to the samba config file for '/dev/sdb'"));

  config.sambaRead = true;
  ExpectSambaWrite(host, {Global(), BuildShareSection(3, 1)});
  ExpectOwnerChange(host, "/mnt/zorv/3.1", 1);
  EXPECT_TRUE(CreateSambaShare(disk, config, 1)) << "the share exists";
  EXPECT_TRUE(host.Logged(
      kLogFailure,
      "error changing owner and group of shared samba directory for mount '/mnt/zorv/3.1'"));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -11", "volume 3.1: -16"}));
}

TEST_F(SambaTest, RemoveUnmountsAndDropsShareAndFstabLine) {
  PublishVolume();
  tree.MakeDirectory("/mnt/zorv/3.1");
  host.Expect({"fuser", "-km", "/mnt/zorv/3.1"}).Exits(1);
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  ExpectSambaWrite(host, {Global()});
  ExpectFstabWrite(host, {{"UUID=0a1b2c3d", "/", "ext4", "rw,relatime", "0", "0"}});
  ExpectFstabRead(host, {kRootLine});
  EXPECT_TRUE(RemoveSambaShare(disk, config, 1, true));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_samba_remove.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "samba share on '/dev/sdb' removed successfully"));
  EXPECT_FALSE(tree.Exists("/mnt/zorv/3.1")) << "the empty mount point is removed";
}

TEST_F(SambaTest, RemoveKeepsAMountPointThatIsNotEmpty) {
  PublishVolume();
  tree.AddNode("/mnt/zorv/3.1/recording.mkv");
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  ExpectSambaWrite(host, {Global()});
  ExpectFstabWrite(host, {kRootLine});
  ExpectFstabRead(host, {kRootLine});
  EXPECT_TRUE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(tree.Exists("/mnt/zorv/3.1/recording.mkv"));
}

TEST_F(SambaTest, RemoveRefusals) {
  EXPECT_FALSE(RemoveSambaShare(disk, config, 5, false));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "partition '5' selected for removal not found on disk '/dev/sdb'"));
  EXPECT_TRUE(Statuses(host).empty());
  // The volume's mount point is mounted but its share is gone.
  disk.volumes[1].location = "disk3.1";
  disk.volumes[1].mountPath = "/mnt/zorv/3.1";
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Logged(kLogFailure, "samba share selected for deletion does not exist"));
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -8"}));
}

TEST_F(SambaTest, UnmountIsTriedTenTimes) {
  CountedPauses pauses;
  PublishVolume();
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"})
      .PrintsError("umount: target is busy.\n")
      .Exits(32)
      .Times(10);
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_EQ(host.Programs().size(), 10u);
  EXPECT_EQ(pauses.count, 9);
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogFailure, "failed to unmount the filesystem '/mnt/zorv/3.1' "));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: -17"}));
}

TEST_F(SambaTest, RemoveWriteFailures) {
  PublishVolume();
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0).Times(2);
  config.sambaRead = false;
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Logged(kLogProgress, "failed to update samba settings to file"));

  config.sambaRead = true;
  config.mountsRead = false;
  ExpectSambaWrite(host, {Global()});
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "samba share removed and file system unmounted successfully, but there "
                          "was an error updating the fstab file"));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: -11",
                                                      "volume 3.1: 17", "volume 3.1: -9"}));
}

TEST_F(SambaTest, OplocksOffWritesNoToBothKeys) {
  PublishVolume();
  IniSection once = ExistingShare();
  once.entries.emplace_back("oplocks", "no");
  IniSection twice = once;
  twice.entries.emplace_back("level2 oplocks", "no");
  ExpectSambaWrite(host, {Global(), once});
  ExpectSambaWrite(host, {Global(), twice});
  SetShareOplocks(disk, config, 1, false);
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_samba_oplocks_off.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
}

TEST_F(SambaTest, OplocksNotSet) {
  SetShareOplocks(disk, config, 2, true);  // no share disk3.2
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_TRUE(host.Logged(kLogFailure, "samba share 'disk3.2' not found"));

  // The first key fails to be written, the second is tried all the same.
  PublishVolume();
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf"}).Exits(1);
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.nk"}).Exits(1);
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.bak"}).Exits(1);
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(2);
  IniSection both = ExistingShare();
  both.entries.emplace_back("oplocks", "yes");
  both.entries.emplace_back("level2 oplocks", "yes");
  ExpectSambaWrite(host, {Global(), both});
  SetShareOplocks(disk, config, 1, true);
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.2: -18", "volume 3.1: -18"}));
}

}  // namespace
}  // namespace nk
