// Samba shares of mounted volumes: creating, removing and switching oplocks.
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/samba_shares.h"
#include "operations/volume_joins.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

// The tests hold CreateSambaShare, RemoveSambaShare and SetShareOplocks to the programs they run,
// the lines they log and the statuses they publish for a volume. Each test prepares a model in
// memory (mounts, smb.conf sections, the disk's volumes), scripts the expected programs on the
// host, calls the operation and compares the records. The section builders serve both sides: they
// make up what smb.conf holds beforehand and what should be written to it. Statuses add up over
// several calls until the host's records are cleared.
IniSection Global() {
  IniSection global;
  global.state = kUnchanged;
  global.name = "global";
  global.entries = {{"workgroup", "WORKGROUP"}};
  return global;
}

IniSection Section(const std::string& name,
                   std::vector<std::pair<std::string, std::string>> entries,
                   EntryState state = kUnchanged) {
  IniSection section;
  section.state = state;
  section.name = name;
  section.entries = std::move(entries);
  return section;
}

// A site share: a directory and a comment.
IniSection Share(const std::string& name, const std::string& path, EntryState state = kUnchanged) {
  return Section(name, {{"comment", "site share"}, {"path", path}}, state);
}

// BuildShareSection returns a section marked kNew. One that smb.conf already holds has the same
// name and entries but is kUnchanged.
IniSection ExistingShare() {
  IniSection share = BuildShareSection(3, 1);
  share.state = kUnchanged;
  return share;
}

// The root filesystem's line has to survive a removal: it is what remains of fstab once the
// volume's own line is dropped. It matches the first mount in ResetModel.
const FstabLine kRootLine{"UUID=0a1b2c3d", "/", "ext4", "rw,relatime", "0", "0"};

// The tests start with volume 1 of /dev/sdb, slot 3, mounted and without a share. Members are
// built in the order they are declared, so host and tree stand before ReadConfig and SlotDisk are
// called; keep that order.
class SambaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.AddSlotDisk();
    ResetModel();
  }
  // Tests that loop over cases call this between them. It restores the mounts and sections only:
  // the disk's volumes and the flags sambaRead and mountsRead keep what a test has set.
  void ResetModel() {
    config.mounts = {
        MountRecord("/dev/vdc", "/", "ext4", true, "UUID=0a1b2c3d"),
        MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1")};
    config.sambaSections = {Global()};
  }
  // Volume 1 published as the share disk3.1.
  void PublishVolume() {
    // A publication shows in two places, the volume and a section of smb.conf, so both are set.
    // Each call appends a section; a second call without ResetModel would leave disk3.1 in the
    // model twice.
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
  ExpectOwnerGiven(host, "/mnt/zorv/3.1");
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

// The entries are compared as a sequence, so a changed order fails as well as a changed value.
// Slot 3 and volume 1 give both the name disk3.1 and the path /mnt/zorv/3.1.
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
  EXPECT_FALSE(CreateSambaShare(disk, config, 1));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "error creating samba share for /dev/sdb - partition not mounted"));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(host.Programs().size(), 1u) << "only the query";
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -7"}));
}

// A publication of a volume whose share smb.conf already holds (a retry, a
// second request) converges: the share is written only where smb.conf does
// not serve the volume, and the directory is given to the owner every time,
// read back, and reported as it is.
TEST_F(SambaTest, CreateConvergesOnTheShareAndItsOwner) {
  IniSection moved = ExistingShare();
  // Entry 1 is the path; entry 0 is the comment.
  moved.entries[1].second = "/srv/elsewhere";
  IniSection deleted = ExistingShare();
  deleted.state = kDeleted;
  struct Case {
    const char* name;
    std::vector<IniSection> before;   // after the global section
    std::vector<IniSection> written;  // empty: smb.conf is not written
    // The owner found when the directory is read back, as uid:gid. It can differ from the
    // 1000:1000 asked for even when the change itself exited with 0.
    std::string ownerAfter;
    int32_t status;
  };
  // In both cases that write, smb.conf ends up with a single disk3.1 section: the wrong path is
  // corrected, and the deleted section is replaced, not joined by a second one.
  const Case cases[] = {
      {"the share is there", {ExistingShare()}, {}, "1000:1000", 0},
      {"a power cut took the owner back", {ExistingShare()}, {}, "0:0", -16},
      {"the share points elsewhere", {moved}, {Global(), ExistingShare()}, "1000:1000", 0},
      {"the share is on its way out",
       {deleted},
       {Global(), BuildShareSection(3, 1)},
       "1000:1000",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    ResetModel();
    for (const IniSection& section : c.before) config.sambaSections.push_back(section);
    ExpectMountPoint(host, "/mnt/zorv/3.1");
    if (!c.written.empty()) ExpectSambaWrite(host, c.written);
    ExpectOwnerGiven(host, "/mnt/zorv/3.1", 0, c.ownerAfter);
    // True in all four cases, since the share is there. A wrong owner shows only in the status,
    // -16, and in the log.
    EXPECT_TRUE(CreateSambaShare(disk, config, 1));
    EXPECT_TRUE(host.Unexpected().empty());
    EXPECT_EQ(Statuses(host),
              (std::vector<std::string>{"volume 3.1: " + std::to_string(c.status)}));
    if (c.status != 0) {
      EXPECT_TRUE(host.Logged(kLogFailure,
                              "/mnt/zorv/3.1 is owned by 0:0 with mode 755 after the change, not "
                              "by admin (1000:1000) with full access"));
    }
  }
}

TEST_F(SambaTest, CreateFailuresAfterTheCheck) {
  ExpectMountPoint(host, "/mnt/zorv/3.1", true, 2);
  config.sambaRead = false;  // the writer refuses
  // Sections that were never read would be missing from the written file, so the write is refused.
  // The call ends with -11 and never reaches the change of owner.
  EXPECT_FALSE(CreateSambaShare(disk, config, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "error writing to the samba config file for '/dev/sdb'"));

  config.sambaRead = true;
  ExpectSambaWrite(host, {Global(), BuildShareSection(3, 1)});
  ExpectOwnerGiven(host, "/mnt/zorv/3.1", 1);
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
  // fuser belongs to the last argument being true; the removals that pass false expect no such
  // run. Its exit code of 1 does not stop the removal.
  host.Expect({"fuser", "-km", "/mnt/zorv/3.1"}).Exits(1);
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  // The share leaves smb.conf and the line leaves fstab only after the unmount has succeeded;
  // UnmountIsTriedTenTimes shows that a failed one touches neither file.
  ExpectSambaWrite(host, {Global()});
  ExpectFstabWrite(host, {{"UUID=0a1b2c3d", "/", "ext4", "rw,relatime", "0", "0"}});
  ExpectFstabRead(host, {kRootLine});
  // The scripted program deletes nothing itself, so the callback takes the directory out of the
  // tree. The last check of this test depends on it.
  host.Expect({"scripts/nkmount.sh", "remove", "/mnt/zorv/3.1"}).Exits(0).Does([this] {
    tree.Remove("/mnt/zorv/3.1");
  });
  EXPECT_TRUE(RemoveSambaShare(disk, config, 1, true));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_samba_remove.txt", Trail(host));
  // Status 17 is published ahead of the unmount and stays in the list even if that fails; the
  // outcome, here 0, comes second. A removal refused by the earlier checks has no 17.
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "samba share on '/dev/sdb' removed successfully"));
  EXPECT_FALSE(tree.Exists("/mnt/zorv/3.1")) << "the empty mount point is removed";
}

TEST_F(SambaTest, RemoveKeepsAMountPointThatIsNotEmpty) {
  PublishVolume();
  // The file makes the directory itself non-empty. No "nkmount.sh remove" is expected, so an
  // attempt would show up in Unexpected, while withdrawing the share still succeeds.
  tree.AddNode("/mnt/zorv/3.1/recording.mkv");
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  ExpectSambaWrite(host, {Global()});
  ExpectFstabWrite(host, {kRootLine});
  ExpectFstabRead(host, {kRootLine});
  EXPECT_TRUE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(tree.Exists("/mnt/zorv/3.1/recording.mkv"));
}

// Another share on the volume would point at an empty mount point once the
// volume is unmounted: the removal is refused before anything changes. Only
// the module's own share counts as the volume's share.
TEST_F(SambaTest, RemoveRefusedWhileAnotherShareUsesTheVolume) {
  // Paths are compared by whole components: /mnt/zorv//3.1/cams lies below /mnt/zorv/3.1, but
  // /mnt/zorv/3.10 does not, although it starts with the same characters. The volume's own share
  // is known by its full name, so disk3.2 on volume 1 counts as another share.
  struct Case {
    const char* what;
    IniSection other;
    bool refused;
  } cases[] = {
      {"a site share on the mount point", Share("cams", "/mnt/zorv/3.1"), true},
      {"a site share with a trailing slash", Share("cams", "/mnt/zorv/3.1/"), true},
      {"a site share below the mount point", Share("cams", "/mnt/zorv//3.1/cams"), true},
      {"a site share through Samba's other name of path",
       Section("cams", {{"directory", "/mnt/zorv/3.1/cams"}}), true},
      {"another module share on the volume", Share("disk3.2", "/mnt/zorv/3.1"), true},
      {"a share on another volume whose name starts alike", Share("cams", "/mnt/zorv/3.10"), false},
      {"a share elsewhere", Share("public", "/srv/public"), false},
      {"a share the model is dropping", Share("cams", "/mnt/zorv/3.1", kDeleted), false},
  };
  for (const Case& c : cases) {
    host.ClearRecords();
    ResetModel();
    PublishVolume();
    config.sambaSections.push_back(c.other);
    if (c.refused) {
      EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false)) << c.what;
      EXPECT_TRUE(host.Programs().empty()) << c.what << ": nothing runs";
      EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -17"})) << c.what;
      EXPECT_TRUE(host.Logged(kLogFailure,
                              "samba share 'disk3.1' not removed and '/mnt/zorv/3.1' "
                              "left mounted: also shared by samba share(s) " +
                                  c.other.name))
          << c.what;
    } else {
      host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
      ExpectSambaWrite(host, {Global(), c.other});
      ExpectFstabWrite(host, {kRootLine});
      ExpectFstabRead(host, {kRootLine});
      EXPECT_TRUE(RemoveSambaShare(disk, config, 1, false)) << c.what;
      EXPECT_TRUE(host.Unexpected().empty()) << c.what;
      EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: 0"}))
          << c.what;
    }
  }
}

// The inventory names a site share as the volume's location when it is the
// only share on the mount point; the removal still acts on the module's own
// share only, and without one it removes nothing.
TEST_F(SambaTest, RemoveActsOnTheModulesOwnShareOnly) {
  // With only cams in the model there is no disk3.1 to remove. The lookup does not go by
  // volume.location, and it comes before the test for other shares, so the status is -8 and not
  // -17.
  config.sambaSections.push_back(Share("cams", "/mnt/zorv/3.1"));
  Volume& volume = disk.volumes[1];
  volume.type = kVolumeSamba;
  volume.location = "cams";
  volume.mountPath = "/mnt/zorv/3.1";
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Logged(kLogFailure, "samba share selected for deletion does not exist"));
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -8"}));
}

// A site's smb.conf read through the script: the inventory finds the
// module's shares under their own names, and the withdrawal of the volume a
// site share also uses is refused.
TEST_F(SambaTest, ASitesFileFromReadingToWithdrawal) {
  config.mounts.push_back(
      MountRecord("/dev/sdb2", "/mnt/zorv/3.2", "ext4", true, "LABEL=/mnt/zorv/3.2"));
  host.Expect({"scripts/nksmb.sh", "readconfig"})
      .Prints(testing::ReadFile(std::string(NK_FIXTURE_DIR) + "/sysconfig/smb-readconfig-site.txt"))
      .Exits(0);
  std::vector<IniSection> fresh;
  // The order matters: the reading fills fresh, the reconciliation brings it into the model, and
  // MatchSambaShares then sets the volumes' type, location, user and oplocks from the model.
  ASSERT_TRUE(config.GetSambaConfig(fresh));
  config.ReconcileSambaSections(fresh);
  MatchSambaShares(disk, config);
  const Volume& first = disk.volumes[1];
  EXPECT_EQ(first.type, kVolumeSamba);
  EXPECT_EQ(first.location, "disk3.1");  // [DISK3.1] and [disk3.1] in the file
  EXPECT_EQ(first.userName, "admin");    // ValidUsers
  EXPECT_EQ(first.oplocks, kOplocksDisabled);
  const Volume& second = disk.volumes[2];
  EXPECT_EQ(second.type, kVolumeSamba);
  EXPECT_EQ(second.location, "disk3.2")
      << "the module's own share is the volume's publication, not [cams] after it";
  EXPECT_EQ(second.userName, "admin");

  // Forgets the readconfig run, so that the empty program list speaks of the removal alone.
  host.ClearRecords();
  EXPECT_FALSE(RemoveSambaShare(disk, config, 2, false));
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.2: -17"}));
  EXPECT_TRUE(host.Logged(kLogFailure, "also shared by samba share(s) cams"));

  // All sections as read, less disk3.1, have to be written back, so the site's own are kept. Index
  // 2 follows the order of sections in the fixture file and has to change with it.
  std::vector<IniSection> kept = config.sambaSections;
  kept.erase(kept.begin() + 2);  // disk3.1
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  ExpectSambaWrite(host, kept);
  const std::vector<FstabLine> remaining = {
      kRootLine, {"LABEL=/mnt/zorv/3.2", "/mnt/zorv/3.2", "ext4", "rw,relatime", "0", "0"}};
  ExpectFstabWrite(host, remaining);
  ExpectFstabRead(host, remaining);
  EXPECT_TRUE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Unexpected().empty());
}

TEST_F(SambaTest, RemoveRefusals) {
  EXPECT_FALSE(RemoveSambaShare(disk, config, 5, false));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "partition '5' selected for removal not found on disk '/dev/sdb'"));
  // There is no volume 5 to publish a status for, so this refusal is only logged.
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
  // Ten attempts have nine pauses between them and none after the last. No write of smb.conf or
  // fstab is expected, so the share and its line outlast a failed unmount.
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_EQ(host.Programs().size(), 10u);
  EXPECT_EQ(pauses.count, 9);
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogFailure, "failed to unmount the filesystem '/mnt/zorv/3.1' "));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: -17"}));
}

// The three calls fail one step later each time: at the check that smb.conf was read, at the write
// of smb.conf after the unmount, and at the write of fstab after both.
TEST_F(SambaTest, RemoveWriteFailures) {
  PublishVolume();
  // Without a good reading of smb.conf no other share is known: the volume
  // stays mounted.
  config.sambaRead = false;
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "samba share 'disk3.1' not removed: smb.conf could not be read"));
  EXPECT_TRUE(host.Programs().empty());

  // Two unmounts serve three calls, because the first call returned before unmounting. That is
  // also why only the later two publish 17.
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0).Times(2);
  config.sambaRead = true;
  // The bracket would end the section's header early, so the write is refused before a program
  // starts. The section is taken out again for the third call.
  config.sambaSections.push_back(Section("bad]name", {{"path", "/srv"}}));
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Logged(kLogProgress, "failed to update samba settings to file"));
  config.sambaSections.pop_back();

  // A mount list that was not read is not written to fstab, as with sambaRead and smb.conf. By
  // then the share is gone and the volume unmounted, yet the result is false and the status -9.
  config.mountsRead = false;
  ExpectSambaWrite(host, {Global()});
  EXPECT_FALSE(RemoveSambaShare(disk, config, 1, false));
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "samba share removed and file system unmounted successfully, but there "
                          "was an error updating the fstab file"));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host),
            (std::vector<std::string>{"volume 3.1: -11", "volume 3.1: 17", "volume 3.1: -11",
                                      "volume 3.1: 17", "volume 3.1: -9"}));
}

TEST_F(SambaTest, OplocksOffWritesNoToBothKeys) {
  PublishVolume();
  // Each key has its own write of the whole file: first with oplocks alone, then with level2
  // oplocks added after it. One status covers both.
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
  // The section is looked up in the model first, so a missing share ends with -18 before any
  // program runs.
  SetShareOplocks(disk, config, 2, true);  // no share disk3.2
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_TRUE(host.Logged(kLogFailure, "samba share 'disk3.2' not found"));

  // The first key fails to be written, the second is tried all the same.
  PublishVolume();
  // These four runs are as far as the first write gets: when readcomments ends with 2, it gives up
  // and smb.conf is not replaced.
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf"}).Exits(1);
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.nk"}).Exits(1);
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.bak"}).Exits(1);
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(2);
  // The second write carries both keys, although the first never reached the file: the oplocks
  // entry stays in the sections to be written. The status is still -18, since one failed write is
  // enough.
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
