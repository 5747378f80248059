// Refreshing one disk's inventory: lsblk's rows, the node check, and the
// joins with shares, exports and targets (with the repair of targets that
// lost their backing store).
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/inventory.h"
#include "operations/share_password.h"
#include "operations/volume_joins.h"
#include "operations/volume_limits.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

// Builds a section as if read from the file. The extra entries go after the two defaults and
// repeated keys are kept, so a test can give a second "valid users" and check that the last one
// counts.
IniSection Share(const std::string& name, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> more = {}) {
  IniSection section;
  section.state = kUnchanged;
  section.name = name;
  section.entries = {{"path", path}, {"valid users", "admin"}};
  section.entries.insert(section.entries.end(), more.begin(), more.end());
  return section;
}

// A new disk goes through the node check, whose result is the status 0, and then takes its values
// from lsblk's rows. 4000787030016 bytes divided by 2^30 is about 3726.02, hence 3726 GiB, and a
// disk of this size gets a limit of one volume.
TEST(RefreshDisk, ReadsSizesLimitsAndFilesystems) {
  TestHost host;
  SystemTree tree;
  tree.AddNode("/dev/sdb");
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(1);
  disk.state = kNew;
  // Size and limits start at zero, so the numbers checked below can only come from the refresh.
  disk.sizeGiB = 0;
  disk.minVolumes = 0;
  disk.maxVolumes = 0;
  host.Expect(LsblkArgv("/dev/sdb"))
      .Prints(
          "disk sdb 4000787030016    \n"
          "part sdb1 4000785964544 55b05614-fc7a-4e2f-8349-776805a3bccb ext4 /mnt/zorv/3.1 "
          "/mnt/zorv/3.1\n")
      .Exits(0);
  EXPECT_TRUE(RefreshDisk(disk, config));
  EXPECT_EQ(disk.sizeGiB, 3726u);
  EXPECT_EQ(disk.maxVolumes, 1u);
  EXPECT_EQ(disk.minVolumes, 1u);
  const Volume& volume = disk.volumes.at(1);
  EXPECT_EQ(volume.sizeGiB, 3726u);
  EXPECT_EQ(volume.fsType, "ext4");
  EXPECT_EQ(volume.label, "/mnt/zorv/3.1");
  EXPECT_EQ(volume.type, kVolumeNone);
  EXPECT_EQ(disk.state, kChanged);  // the limits changed
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"disk 3: 0"}));
  EXPECT_TRUE(host.Unexpected().empty());
}

// Both ways of getting no rows, a program that does not start and one that exits 0 without output,
// are treated alike. The refresh ends before the joins: the volume stays a Samba one although the
// configuration has no share for it.
TEST(RefreshDisk, NoRowsReportsMinusTwoAndChangesNothing) {
  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(1);
  disk.volumes[1].type = kVolumeSamba;
  host.Expect(LsblkArgv("/dev/sdb")).FailsToStart(2);
  host.Expect(LsblkArgv("/dev/sdb")).Exits(0);
  EXPECT_FALSE(RefreshDisk(disk, config));
  EXPECT_FALSE(RefreshDisk(disk, config));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"disk 3: -2", "disk 3: -2"}));
  EXPECT_EQ(disk.sizeGiB, 7451u);
  EXPECT_EQ(disk.volumes[1].type, kVolumeSamba);
  EXPECT_EQ(disk.state, kUnchanged);
}

// The node check reports a status for the changed and the new disk and is skipped for the
// unchanged one, so three refreshes give two statuses. The state is set before each call because a
// refresh may alter it.
TEST(RefreshDisk, NodeCheckOnlyForNewOrChangedDisks) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();  // sdb1 and sdb2 are regular files: stray nodes
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
  host.Expect(LsblkArgv("/dev/sdb")).ReplaysCapture("lsblk-two-parts-settled").Times(3);
  disk.state = kChanged;
  EXPECT_TRUE(RefreshDisk(disk, config));  // the refresh goes on after -5
  disk.state = kUnchanged;
  EXPECT_TRUE(RefreshDisk(disk, config));
  disk.state = kNew;
  EXPECT_TRUE(RefreshDisk(disk, config));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"disk 3: -5", "disk 3: -5"}));
  // The label comes from lsblk's rows, which shows that a bad node did not keep them from being
  // applied.
  EXPECT_EQ(disk.volumes[2].label, "plainlabel");
}

TEST(RefreshDisk, PartitionsMatchVolumesByPosition) {
  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(0);
  // SlotDisk(0) has no volumes, and indexing the map creates the entry for number 2. Volume 1 is
  // missing on purpose, so that a match by order among the existing volumes would wrongly take the
  // first row.
  disk.volumes[2].device = "/dev/sdb2";
  disk.volumes[2].type = kVolumeNone;
  host.Expect(LsblkArgv("/dev/sdb")).ReplaysCapture("lsblk-two-parts-racing-udev");
  EXPECT_TRUE(RefreshDisk(disk, config));
  ASSERT_EQ(disk.volumes.size(), 1u) << "a refresh never adds volumes";
  // The second part row fills volume 2; the first has no volume and is skipped.
  EXPECT_EQ(disk.volumes[2].fsType, "ext4");
  EXPECT_EQ(disk.volumes[2].label, "my disk");
  EXPECT_EQ(disk.volumes[2].sizeGiB, 0u);  // 536853504 bytes: just under half a GiB
  EXPECT_EQ(disk.sizeGiB, 1u);
}

// Three listings are read in turn: the same size, another filesystem and label, and a larger disk.
// Only the last may turn the state to changed.
TEST(RefreshDisk, WhatCountsAsAChange) {
  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
  // Sets the limits that the refresh will compute for this size. Otherwise the first refresh would
  // change them, and that alone counts as a change, as in the first test.
  ComputeVolumeLimits(disk, 8000787030016ull, false);
  host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("ext4", "/mnt/zorv/3.1")).Exits(0);
  host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("xfs", "other", "ext4", "x")).Exits(0);
  std::string bigger = SdbListing("xfs", "other");
  // Replaces just the first row, which holds the disk's size, and leaves the partition rows as
  // they are. 12000787030016 bytes are about 11176.6 GiB, which rounds to the 11177 expected
  // below.
  bigger.replace(0, bigger.find('\n'), "disk sdb 12000787030016    ");
  host.Expect(LsblkArgv("/dev/sdb")).Prints(bigger).Exits(0);
  EXPECT_TRUE(RefreshDisk(disk, config));
  EXPECT_EQ(disk.state, kUnchanged);
  // Another filesystem and label alone is no change.
  EXPECT_TRUE(RefreshDisk(disk, config));
  EXPECT_EQ(disk.state, kUnchanged);
  EXPECT_EQ(disk.volumes[1].fsType, "xfs");
  // A new disk size is.
  EXPECT_TRUE(RefreshDisk(disk, config));
  EXPECT_EQ(disk.state, kChanged);
  EXPECT_EQ(disk.sizeGiB, 11177u);
  EXPECT_EQ(disk.maxVolumes, 3u);
}

// The volume is a Samba one in the model, but no section in the configuration stands for it any
// more. The fields describing access are emptied, while mount path and location keep their last
// values.
TEST(RefreshDisk, LostShareFallsBackToNone) {
  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
  // The reference stays valid through the refresh, because a refresh fills existing volumes and
  // does not add to the map.
  Volume& volume = disk.volumes[1];
  volume.type = kVolumeSamba;
  volume.mountPath = "/mnt/zorv/3.1";
  volume.location = "disk3.1";
  volume.userName = "admin";
  volume.password = "secret";
  volume.allowedAddress = "x";
  volume.oplocks = kOplocksEnabled;
  host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("ext4", "/mnt/zorv/3.1")).Exits(0);
  EXPECT_TRUE(RefreshDisk(disk, config));
  EXPECT_EQ(volume.type, kVolumeNone);
  EXPECT_EQ(volume.oplocks, kOplocksUnset);
  EXPECT_EQ(volume.userName, "");
  EXPECT_EQ(volume.password, "");
  EXPECT_EQ(volume.allowedAddress, "");
  EXPECT_EQ(volume.mountPath, "/mnt/zorv/3.1");
  EXPECT_EQ(volume.location, "disk3.1");
  EXPECT_EQ(disk.state, kChanged);
}

// A volume reaches its publication through the mount records: its device gives a mount path, and
// that path is looked up among shares and exports. Volume 1 matches although the section's path
// ends in a slash. Volume 2 has two mounts and is found through the second, the path that is
// exported.
TEST(RefreshDisk, JoinsEveryKindOfPublication) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();
  CSystemConfig config = ReadConfig();
  config.mounts = {MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1"),
                   MountRecord("/dev/sdb2", "/mnt/zorv/3.2"),
                   MountRecord("/dev/sdb2", "/nfs3.2", "ext4")};
  config.sambaSections = {Share("disk3.1", "/mnt/zorv/3.1/", {{"oplocks", "no"}})};
  config.nfsExports["/nfs3.2"].clients = {{"10.0.0.5", "rw", kUnchanged},
                                          {"10.0.1.0/24", "rw", kStale}};
  // The share names its user through "valid users" but holds no password, so the volume gets the
  // default one. For the export, the addresses of both clients are joined with a comma, the stale
  // one included.
  Disk disk = SlotDisk(2);
  host.Expect(LsblkArgv("/dev/sdb"))
      .Prints(SdbListing("ext4", "/mnt/zorv/3.1", "ext4", "/mnt/zorv/3.2"))
      .Exits(0);
  EXPECT_TRUE(RefreshDisk(disk, config));
  const Volume& samba = disk.volumes[1];
  EXPECT_EQ(samba.type, kVolumeSamba);
  EXPECT_EQ(samba.location, "disk3.1");
  EXPECT_EQ(samba.mountPath, "/mnt/zorv/3.1");
  EXPECT_EQ(samba.userName, "admin");
  EXPECT_EQ(samba.password, DefaultSharePassword());
  EXPECT_EQ(samba.oplocks, kOplocksDisabled);
  const Volume& nfs = disk.volumes[2];
  EXPECT_EQ(nfs.type, kVolumeNfs);
  EXPECT_EQ(nfs.location, "/nfs3.2");
  EXPECT_EQ(nfs.mountPath, "/nfs3.2");
  EXPECT_EQ(nfs.allowedAddress, "10.0.0.5,10.0.1.0/24");
  EXPECT_EQ(disk.state, kChanged);
  EXPECT_TRUE(host.Unexpected().empty());
}

// Three sections have the path of volume 1. The first is overwritten by the second, and the
// deleted one, which comes later and would win otherwise, is passed over.
TEST(MatchSambaShares, LastMatchingSectionWinsAndDeletedOnesAreSkipped) {
  TestHost host;
  CSystemConfig config = ReadConfig();
  // The partition's kernel name stands here in the record's fstab field, not in its device field,
  // and the volume must be found through it all the same.
  config.mounts = {MountRecord("LABEL=x", "/mnt/zorv/3.1", "ext4", true, "/dev/sdb1")};
  IniSection deleted = Share("disk3.1-old", "/mnt/zorv/3.1");
  deleted.state = kDeleted;
  config.sambaSections = {Share("first", "/mnt/zorv/3.1", {{"oplocks", "yes"}}),
                          Share("second", "/mnt/zorv/3.1",
                                {{"oplocks", "no"}, {"oplocks", "maybe"}, {"valid users", "bob"}}),
                          deleted, Share("elsewhere", "/mnt/zorv/3.2")};
  Disk disk = SlotDisk(1);
  disk.volumes[1].type = kVolumeUnknown;
  MatchSambaShares(disk, config);
  const Volume& volume = disk.volumes[1];
  EXPECT_EQ(volume.type, kVolumeSamba);
  EXPECT_EQ(volume.location, "second");
  EXPECT_EQ(volume.userName, "bob");           // the last "valid users"
  EXPECT_EQ(volume.oplocks, kOplocksEnabled);  // the last "oplocks" is not "no"
  EXPECT_EQ(volume.mountPath, "/mnt/zorv/3.1");

  // Without an "oplocks" key the state is Unset.
  config.sambaSections = {Share("third", "/mnt/zorv/3.1")};
  // Matching again on the same volume has to replace the earlier result completely: the oplocks
  // state goes back to unset instead of keeping the value found in "second".
  MatchSambaShares(disk, config);
  EXPECT_EQ(volume.location, "third");
  EXPECT_EQ(volume.oplocks, kOplocksUnset);
}

// Two volumes with a maximum of one make both joins return without touching the disk, and
// kVolumeUnknown shows that nothing was written. With a maximum of two the joins work, and the one
// called last decides the type.
TEST(MatchSambaShares, SkippedWhenTheVolumeCountIsOutsideTheLimits) {
  TestHost host;
  CSystemConfig config = ReadConfig();
  config.mounts = {MountRecord("/dev/sdb1", "/mnt/zorv/3.1")};
  config.sambaSections = {Share("disk3.1", "/mnt/zorv/3.1")};
  config.nfsExports["/mnt/zorv/3.1"].clients = {{"10.0.0.5", "rw", kNew}};
  Disk disk = SlotDisk(2);
  disk.maxVolumes = 1;
  disk.volumes[1].type = kVolumeUnknown;
  MatchSambaShares(disk, config);
  MatchNfsExports(disk, config);
  EXPECT_EQ(disk.volumes[1].type, kVolumeUnknown);
  disk.maxVolumes = 2;
  MatchNfsExports(disk, config);
  EXPECT_EQ(disk.volumes[1].type, kVolumeNfs);
  MatchSambaShares(disk, config);
  EXPECT_EQ(disk.volumes[1].type, kVolumeSamba);
}

// Exports are tried in the order /a, /b, /nfs3.1, /nfs3.1x. The mount of /a is deleted and that of
// /b belongs to sdc1, so /nfs3.1 is the first that fits. The location is the export's path,
// whereas the mount path is copied from the record with its trailing slash.
TEST(MatchNfsExports, FirstExportInPathOrderWins) {
  TestHost host;
  CSystemConfig config = ReadConfig();
  config.mounts = {MountRecord("/dev/sdb1", "/nfs3.1/"), MountRecord("/dev/sdb1", "/a"),
                   MountRecord("/dev/sdc1", "/b")};
  config.mounts[1].state = kDeleted;
  config.nfsExports["/a"].clients = {{"1.1.1.1", "rw", kNew}};
  config.nfsExports["/b"].clients = {{"2.2.2.2", "rw", kNew}};
  config.nfsExports["/nfs3.1"].clients = {{"3.3.3.3", "rw", kNew}};
  // Shares its beginning with the matching path, so a comparison by prefix would take it for the
  // same mount.
  config.nfsExports["/nfs3.1x"].clients = {{"4.4.4.4", "rw", kNew}};
  Disk disk = SlotDisk(1);
  disk.volumes[1].type = kVolumeUnknown;
  MatchNfsExports(disk, config);
  EXPECT_EQ(disk.volumes[1].location, "/nfs3.1");
  EXPECT_EQ(disk.volumes[1].mountPath, "/nfs3.1/");
  EXPECT_EQ(disk.volumes[1].allowedAddress, "3.3.3.3");
}

// The disk of slot 3 was pulled; its mounts stay in the kernel's table with
// the kernel name /dev/sdb2, which a disk put in slot 7 has been given since.
// Those mounts, and the share and export on them, are slot 3's names: none
// of them is slot 7's volume 2, nor its volume 1.
TEST(MatchPublications, AMountAtAnotherVolumesMountPointIsNoneOfThisVolumes) {
  TestHost host;
  CSystemConfig config = ReadConfig();
  config.mounts = {MountRecord("/dev/sdb2", "/mnt/zorv/3.2", "ext4", true, "LABEL=/mnt/zorv/3.2"),
                   MountRecord("/dev/sdb2", "/nfs3.2", "none", true, "/mnt/zorv/3.2"),
                   MountRecord("/dev/sdb1", "/srv/site")};
  config.sambaSections = {Share("disk3.2", "/mnt/zorv/3.2")};
  config.nfsExports["/nfs3.2"].clients = {{"10.2.0.0/255.255.0.0", "rw", kNew}};
  config.nfsExports["/srv/site"].clients = {{"10.0.0.9", "rw", kNew}};
  // The second argument is the slot. The disk has the same kernel names as slot 3's had, so
  // matching by device alone would give it the share and the export of 3.2.
  Disk disk = SlotDisk(2, 7);
  disk.maxVolumes = 2;
  // Marks the volumes so that one left alone by the joins can be told from one that was matched.
  for (auto& entry : disk.volumes) entry.second.type = kVolumeUnknown;
  MatchSambaShares(disk, config);
  MatchNfsExports(disk, config);
  EXPECT_EQ(disk.volumes[2].type, kVolumeUnknown) << disk.volumes[2].location;
  EXPECT_EQ(disk.volumes[2].location, "");
  // A site's own mount of the disk's partition still stands for it.
  EXPECT_EQ(disk.volumes[1].type, kVolumeNfs);
  EXPECT_EQ(disk.volumes[1].location, "/srv/site");

  // Slot 3's disk back under the same names: the mounts are its own again.
  Disk back = SlotDisk(2, 3);
  for (auto& entry : back.volumes) entry.second.type = kVolumeUnknown;
  MatchSambaShares(back, config);
  EXPECT_EQ(back.volumes[2].type, kVolumeSamba);
  EXPECT_EQ(back.volumes[2].mountPath, "/mnt/zorv/3.2");
}

// The join compares the backing store with the volume's by-slot link and ignores the form of the
// target's name. The name becomes the location and the target's acl the allowed address. As the
// link exists, nothing needs repair and no program runs.
TEST(MatchIscsiTargets, TargetsBackedByTheVolumeAreJoined) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();
  CSystemConfig config = ReadConfig();
  ActiveTarget target;
  target.id = "1";
  target.name = "iqn.example:anything";
  target.backingStore = "/dev/disk/by-slot/3-part2";
  target.acl = "10.0.0.9";
  config.targets = {target};
  Disk disk = SlotDisk(2);
  MatchIscsiTargets(disk, config);
  EXPECT_EQ(disk.volumes[2].type, kVolumeIscsi);
  EXPECT_EQ(disk.volumes[2].location, "iqn.example:anything");
  EXPECT_EQ(disk.volumes[2].allowedAddress, "10.0.0.9");
  EXPECT_EQ(disk.volumes[1].type, kVolumeNone);
  EXPECT_TRUE(host.Programs().empty());
}

// A target whose backing store is gone is assigned by its name: disk3.vol2 leads to
// /dev/disk/by-slot/3-part2. Names that merely begin alike must stay as they are: vol12 is not
// volume 1 and disk33 is not disk 3. The last target belongs to disk 4 and keeps its store too.
TEST(MatchIscsiTargets, TargetsThatLostTheirBackingStoreAreRepairedOnce) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();
  CSystemConfig config = ReadConfig();
  config.targets = {
      TargetRecord("1", "iqn.vozizoduvivod:disk3.vol2.abc", "/dev/gone"),
      TargetRecord("2", "iqn.vozizoduvivod:disk3.vol1.zzz", "/dev/also-gone"),
      TargetRecord("3", "iqn.vozizoduvivod:disk3.vol12.abc", "/dev/gone"),
      TargetRecord("4", "iqn.vozizoduvivod:disk33.vol1.abc", "/dev/gone"),
      TargetRecord("5", "iqn.vozizoduvivod:disk4.vol1.abc123", "/dev/disk/by-slot/4")};
  Disk disk = SlotDisk(2);
  // The file is written once with all five targets after both repairs, followed by a single
  // tgt-admin run. Targets left alone have to be in it as well, since the whole configuration is
  // created anew.
  ExpectTargetsWrite(host,
                     {{"iqn.vozizoduvivod:disk3.vol2.abc", "/dev/disk/by-slot/3-part2", "ALL"},
                      {"iqn.vozizoduvivod:disk3.vol1.zzz", "/dev/disk/by-slot/3-part1", "ALL"},
                      {"iqn.vozizoduvivod:disk3.vol12.abc", "/dev/gone", "ALL"},
                      {"iqn.vozizoduvivod:disk33.vol1.abc", "/dev/gone", "ALL"},
                      {"iqn.vozizoduvivod:disk4.vol1.abc123", "/dev/disk/by-slot/4", "ALL"}});
  host.ExpectCapture("tgt-admin-update-all");
  MatchIscsiTargets(disk, config);
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_iqn_repair.txt", Trail(host));
  EXPECT_EQ(config.targets[0].backingStore, "/dev/disk/by-slot/3-part2");
  EXPECT_EQ(config.targets[1].backingStore, "/dev/disk/by-slot/3-part1");
  // The repaired store is used for the join within the same call, so the volumes are published
  // without a second refresh.
  EXPECT_EQ(disk.volumes[2].location, "iqn.vozizoduvivod:disk3.vol2.abc");
  EXPECT_EQ(disk.volumes[1].location, "iqn.vozizoduvivod:disk3.vol1.zzz");
  EXPECT_EQ(disk.volumes[1].type, kVolumeIscsi);
  EXPECT_EQ(host.CountLogged(kLogFailure, "Fixing Iqn entry for Disk 3 Volume"), 2u);
  EXPECT_TRUE(host.Logged(kLogFailure, "Fixing Iqn entry for Disk 3 Volume 2\n"));
  EXPECT_TRUE(host.Logged(kLogProgress, "iscsi target reconfigured successfully"));
}

// Covers the two steps after a repair in the model: writing the file and having tgt-admin load it.
// When the write fails tgt-admin is not run, since the file would not hold the repaired store.
TEST(MatchIscsiTargets, RepairFailures) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();
  CSystemConfig config = ReadConfig();
  config.targets = {TargetRecord("1", "iqn.vozizoduvivod:disk3.vol2.abc", "/dev/gone")};
  Disk disk = SlotDisk(2);
  host.Expect({"scripts/targetsconfigurator.sh", "-c"}).Exits(1);
  MatchIscsiTargets(disk, config);
  EXPECT_TRUE(host.Logged(
      kLogFailure, "Error saving target settings to configuration file while reconfiguring iqn"));
  EXPECT_EQ(config.targets[0].backingStore, "/dev/disk/by-slot/3-part2") << "kept in the model";

  // The first call left the repaired store in the model, so the target has to lose it again for a
  // second repair to start.
  config.targets[0].backingStore = "/dev/gone";
  ExpectTargetsWrite(host,
                     {{"iqn.vozizoduvivod:disk3.vol2.abc", "/dev/disk/by-slot/3-part2", "ALL"}});
  // Here the write succeeds and the update fails. Both the exit status and the program's output
  // must appear in the log.
  host.Expect({"tgt-admin", "--update", "ALL", "--force"}).Prints("no such target").Exits(22);
  MatchIscsiTargets(disk, config);
  EXPECT_TRUE(host.Logged(
      kLogFailure, "tgt-admin error '22'  while reconfiguring iscsi target - no such target "));
  EXPECT_TRUE(host.Unexpected().empty());
}

}  // namespace
}  // namespace nk
