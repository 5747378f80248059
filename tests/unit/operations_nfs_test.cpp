// NFS exports of mounted volumes: the bind mount, the client list and its
// options, the withdrawal, and client texts that must not reach the exports
// file.
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/client_addresses.h"
#include "operations/filesystem.h"
#include "operations/module_user.h"
#include "operations/nfs_shares.h"
#include "sysconfig/config_parsers.h"
#include "tests/support/script_runner.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

// What a newly added client is given. A client that the model already holds keeps its own options
// instead, as the reconfiguring test shows. The ids 1000 are those the export directory must
// belong to.
const char kOptions[] =
    "rw,all_squash,nohide,insecure,no_subtree_check,async,anonuid=1000,anongid=1000";
const FstabLine kRootLine{"UUID=0a1b2c3d", "/", "ext4", "rw,relatime", "0", "0"};
const FstabLine kLabelLine{
    "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail", "0", "0"};
// The source of a bind mount is a directory, not a device, and its type is "none". It depends on
// the label line above, which mounts that directory.
const FstabLine kBindLine{"/mnt/zorv/3.1", "/nfs3.1", "none", "bind,nofail", "0", "0"};

// One line of "exportfs -v" per client, as the server lists them after a
// rewrite: {path, host} with the kernel's options.
std::string Listing(const std::vector<std::pair<std::string, std::string>>& clients) {
  std::string text;
  for (const auto& client : clients) {
    // These options are not the text of kOptions: sec=sys and root_squash are added and insecure
    // is absent. Publications checked against this listing still succeed, so the check goes by
    // path and client, not by options.
    text += client.first + "       \t" + client.second +
            "(async,wdelay,nohide,no_subtree_check,anonuid=1000,anongid=1000,sec=sys,rw,"
            "root_squash,all_squash)\n";
  }
  return text;
}

// Every test begins with volume 3.1 mounted by its label at /mnt/zorv/3.1 and not exported.
// Published() moves the model and the mount table on to the exported state. Programs the module
// runs are answered by host; a call that no expectation covers shows up in host.Unexpected().
class NfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting lives outside the fixture object, so TearDown passes -1; otherwise the 1 would
    // stay in force for tests that run later in the same process.
    SetModuleRunsAsRootForTests(1);
    tree.AddSlotDisk();
    Mount label = MountRecord("/dev/sdb1", "/mnt/zorv/3.1", "ext4", true, "LABEL=/mnt/zorv/3.1");
    label.fstabOptions = "relatime,errors=remount-ro,nofail";
    // The root file system is in the model too, so each fstab write must carry its line along. A
    // write that holds only the volume's lines fails the test.
    config.mounts = {MountRecord("/dev/vdc", "/", "ext4", true, "UUID=0a1b2c3d"), label};
  }
  void TearDown() override { SetModuleRunsAsRootForTests(-1); }
  // The programs of a first publication up to the point where /etc/exports is written: the
  // volume's mount point is checked, the bind line goes into fstab, the directory is created and
  // mounted, and the system state is read back.
  void ExpectBindMount() {
    ExpectMountPoint(host, "/mnt/zorv/3.1");
    ExpectFstabWrite(host, {kRootLine, kLabelLine, kBindLine});
    host.Expect({"scripts/nkmount.sh", "create", "/nfs3.1"}).Exits(0);
    // The directory beneath the bind mount is not given to the owner.
    ExpectOwnerChange(host, "/mnt/zorv/3.1");
    // The answer to the mount call also changes the mount table. What reads the table afterwards
    // finds /nfs3.1 on /dev/sdb1, the volume's own device, as it would after a real bind mount.
    host.Expect({"scripts/nkmount.sh", "mount", "/nfs3.1"}).Exits(0).Does([this] {
      tree.AddMount("/dev/sdb1", "/nfs3.1");
    });
    ExpectFstabRead(host, {kRootLine, kLabelLine, kBindLine});
    host.Expect(LsblkArgv("/dev/sdb")).Prints(SdbListing("ext4", "/mnt/zorv/3.1")).Exits(0);
    // The owner is given the directory after the mount. A change made earlier would land on the
    // directory that the mount hides, and not on the volume's files.
    ExpectOwnerGiven(host, "/nfs3.1");
  }
  // The server's listing read back after the rewrite.
  void ExpectListing(const std::string& text) {
    // An empty text stands for a server that exports nothing.
    host.Expect({"exportfs", "-v"}).Prints(text).Exits(0);
  }
  // The export of volume 1 as the model holds it after it was published.
  void Published(std::vector<NfsClient> clients) {
    // Recorded with the device text of its fstab line, so that the line is
    // recognised as written.
    Mount bind = MountRecord("/mnt/zorv/3.1", "/nfs3.1", "ext4", true, "/mnt/zorv/3.1");
    // The mount table shows the volume's real type, ext4, for a bind mount, but its fstab line
    // says "none". The record follows the fstab line, kBindLine, so that writing it out gives the
    // same line again.
    bind.type = "none";
    bind.fstabOptions = "bind,nofail";
    config.mounts.push_back(bind);
    config.nfsExports["/nfs3.1"].clients = std::move(clients);
    config.nfsExports["/nfs3.1"].state = kUnchanged;
    // The volume's record has to agree with the export: its type, location and mount path all lead
    // to /nfs3.1 and no longer to /mnt/zorv/3.1.
    Volume& volume = disk.volumes[1];
    volume.type = kVolumeNfs;
    volume.location = "/nfs3.1";
    volume.mountPath = "/nfs3.1";
    // One device at two mount points is how a bind mount appears in the mount table. With the
    // second line present, publishing again mounts nothing.
    tree.SetMounts(
        "/dev/vdc / ext4 rw,relatime 0 0\n"
        "/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n"
        "/dev/sdb1 /nfs3.1 ext4 rw,relatime 0 0\n");
  }

  // Members are initialised in the order they are declared, so host and tree exist before
  // ReadConfig() runs for config. Keep them first.
  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
};

TEST_F(NfsTest, FirstExportBindMountsWritesExportsAndStartsTheServer) {
  ExpectBindMount();
  // Clients keep the order of the request and each carries its own copy of the options. Every
  // client text ends with a space, so the line does as well.
  ExpectExportsWrite(
      host, {std::string("/nfs3.1 10.0.0.5(") + kOptions + ") 10.0.1.0/24(" + kOptions + ") "});
  // No export existed before this one, so the server has to be started. Where the model already
  // holds an export, as in OnePieceWithATrailingComma, no service call is expected.
  host.Expect({"service", "nfs-kernel-server", "start"}).Exits(0);
  // The clients of /nfs3.1 are not next to each other: /srv stands between them. Lines of other
  // paths are passed over and both clients are still found.
  ExpectListing(
      Listing({{"/nfs3.1", "10.0.0.5"}, {"/srv", "127.0.0.1"}, {"/nfs3.1", "10.0.1.0/24"}}));
  EXPECT_TRUE(ConfigureNfsShare(disk, config, "10.0.0.5, 10.0.1.0/24", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  // The trail of the run is compared with a stored text, so a deliberate change to the steps needs
  // that text changed too.
  testing::ExpectGolden("operations_nfs_configure.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "NFS share '/nfs3.1' added successfully"));
  EXPECT_TRUE(host.Logged(kLogProgress, "[rich] Disk (3 /dev/sdb), part (1, /dev/sdb1), "));
}

TEST_F(NfsTest, ReconfiguringReplacesHostsAndKeepsTheirOptions) {
  // The two clients have different options, which shows whose options survive the new request.
  Published({{"10.0.0.5", "ro,sync", kUnchanged}, {"10.0.0.6", kOptions, kUnchanged}});
  // The bind line is in fstab and the mount table shows the bind mount:
  // nothing is mounted again, but the directory is given to the owner again;
  // an empty piece never becomes a client; the server already runs.
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  ExpectOwnerGiven(host, "/nfs3.1");
  ExpectExportsWrite(host, {std::string("/nfs3.1 10.0.0.5(ro,sync) 10.0.0.7(") + kOptions + ") "});
  ExpectListing(Listing({{"/nfs3.1", "10.0.0.5"}, {"/nfs3.1", "10.0.0.7"}}));
  EXPECT_TRUE(ConfigureNfsShare(disk, config, " 10.0.0.5,, 10.0.0.7 ,", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_nfs_reconfigure.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
}

// A retry after a power cut: the export and its bind mount are in place, but
// the owner change never reached the disk. The directory is given again and
// read back; an owner change that does not take fails the publication before
// /etc/exports is written.
TEST_F(NfsTest, ARetryGivesTheDirectoryToTheOwnerAgain) {
  // changeExit is the exit code of the owner change; ownerAfter and modeAfter are what reading the
  // directory back shows. The last two matter only if the change exits with 0: mode 555 has no
  // write bit for the owner, so it fails even with the right owner.
  struct Case {
    const char* name;
    int changeExit;
    const char* ownerAfter;
    const char* modeAfter;
    int32_t status;
  } cases[] = {
      {"the change takes", 0, "1000:1000", "755", 0},
      {"root still owns it", 0, "0:0", "755", -19},
      {"the owner lacks write access", 0, "1000:1000", "555", -19},
      {"the script fails", 1, "", "", -19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    // Each round starts from the single export that Published() sets, not from what the round
    // before left in the model.
    config.nfsExports.clear();
    Published({{"10.0.0.5", kOptions, kUnchanged}});
    ExpectMountPoint(host, "/mnt/zorv/3.1");
    ExpectOwnerGiven(host, "/nfs3.1", c.changeExit, c.ownerAfter, c.modeAfter);
    // On failure neither the exports write nor the listing is expected, so if one of them ran it
    // would appear in host.Unexpected().
    if (c.status == 0) {
      ExpectExportsWrite(host, {std::string("/nfs3.1 10.0.0.5(") + kOptions + ") "});
      ExpectListing(Listing({{"/nfs3.1", "10.0.0.5"}}));
    }
    EXPECT_EQ(ConfigureNfsShare(disk, config, "10.0.0.5", 1), c.status == 0);
    EXPECT_TRUE(host.Unexpected().empty());
    EXPECT_EQ(Statuses(host),
              (std::vector<std::string>{"volume 3.1: " + std::to_string(c.status)}));
    if (c.status != 0) {
      EXPECT_TRUE(host.Logged(kLogFailure,
                              "NFS share '/nfs3.1' not configured: its directory could not be "
                              "given to admin"));
    }
  }
}

TEST_F(NfsTest, OnePieceWithATrailingComma) {
  // An export that the request does not concern. Its client and options must be written back
  // unchanged, because /etc/exports is rewritten as a whole.
  config.nfsExports["/srv"].clients = {{"127.0.0.1", "rw", kUnchanged}};
  ExpectBindMount();
  ExpectExportsWrite(host,
                     {std::string("/nfs3.1 10.0.0.5(") + kOptions + ") ", "/srv 127.0.0.1(rw) "});
  ExpectListing(Listing({{"/srv", "127.0.0.1"}, {"/nfs3.1", "10.0.0.5"}}));
  EXPECT_TRUE(ConfigureNfsShare(disk, config, "10.0.0.5,", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  // The server had /srv to serve before, so it is not started again.
  for (const Argv& argv : host.Programs()) EXPECT_NE(argv[0], "service");
}

TEST_F(NfsTest, RefusedBeforeAnythingIsDone) {
  // A null address list is refused like an empty one, with no program run.
  EXPECT_FALSE(ConfigureNfsShare(disk, config, nullptr, 1));
  EXPECT_FALSE(ConfigureNfsShare(disk, config, "", 1));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Failed to configure NFS share because ip address is not provided"));
  // The disk has no volume 4. The status below is still reported under the number that was asked
  // for, 3.4.
  EXPECT_FALSE(ConfigureNfsShare(disk, config, "10.0.0.5", 4));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Failed to configure NFS share because partition 4 not found"));
  // The last argument makes the check answer that nothing is mounted at the path. Publishing goes
  // no further then, since the bind mount would show an empty directory.
  ExpectMountPoint(host, "/mnt/zorv/3.1", false);
  EXPECT_FALSE(ConfigureNfsShare(disk, config, "10.0.0.5", 1));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "error creating nfs share for /dev/sdb1 - partition not mounted"));
  EXPECT_TRUE(host.Unexpected().empty());
  // Only the fourth call gets as far as running a program; the other three are refused on their
  // arguments alone.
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
    // A row gives only part of the message, enough to tell which client or which reason was
    // logged.
    EXPECT_TRUE(host.Logged(kLogFailure, c.logged));
    EXPECT_TRUE(host.Programs().empty()) << "neither fstab nor /etc/exports is touched";
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -19"}));
  }
}

TEST_F(NfsTest, BindMountFailureIsReported) {
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  // The first fstab step fails, so no directory is created, nothing is mounted and /etc/exports is
  // not reached.
  host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(1);
  EXPECT_FALSE(ConfigureNfsShare(disk, config, "10.0.0.5", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  // The mount point check and the failed fstab call.
  EXPECT_EQ(host.Programs().size(), 2u);
  // A failed bind mount has its own status, -10, apart from the -19 of a failed publication.
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -10"}));
}

TEST_F(NfsTest, RejectedExportsAreReported) {
  ExpectBindMount();
  // With false the test answers "exportfs -ra" itself, in the next line, with captured output of a
  // rejected file.
  ExpectExportsWrite(host, {std::string("/nfs3.1 10.0.0.5(") + kOptions + ") "}, false);
  host.Expect({"exportfs", "-ra"}).ReplaysCapture("exportfs-ra-bad");
  // The rejected file is put aside and the previous one restored.
  host.Expect({"scripts/nkexports.sh", "rename", "/etc/exports", "/etc/exports.err"}).Exits(0);
  host.Expect({"scripts/nkexports.sh", "rename", "/etc/exports.bak", "/etc/exports"}).Exits(0);
  // The server is told to load the exports again, now from the restored file, so that it goes on
  // serving what it served before.
  host.Expect({"exportfs", "-ra"}).Exits(0);
  // The return value and the reported status differ here: true because the bind mount exists, -19
  // because the export was not published. A caller that needs to know whether clients can reach
  // the volume must look at the status.
  EXPECT_TRUE(ConfigureNfsShare(disk, config, "10.0.0.5", 1)) << "the bind mount was made";
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(kLogFailure, "Error updating exports file when adding nfs share"));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -19"}));
}

TEST_F(NfsTest, RemoveDropsExportAndBothFstabLinesAndUnmountsBoth) {
  Published({{"10.0.0.5", kOptions, kUnchanged}});
  // Belongs to another directory and has to survive the withdrawal.
  config.nfsExports["/srv"].clients = {{"127.0.0.1", "rw", kUnchanged}};
  tree.MakeDirectory("/nfs3.1");
  tree.MakeDirectory("/mnt/zorv/3.1");
  // The export is withdrawn first and checked in the server's listing. Only then do the fstab
  // lines and the mounts go, so the server does not serve a directory that is being taken away.
  ExpectExportsWrite(host, {"/srv 127.0.0.1(rw) "});
  ExpectListing(Listing({{"/srv", "127.0.0.1"}}));
  // One write drops both lines, the bind line and the label line, and it comes before the
  // unmounts. If the machine restarts in between, fstab no longer mounts the volume.
  ExpectFstabWrite(host, {kRootLine});
  ExpectFstabRead(host, {kRootLine});
  // The export directory is unmounted before the volume's own mount point, the reverse of the
  // order in which they were mounted.
  host.Expect({"scripts/nkmount.sh", "umount", "/nfs3.1"}).Exits(0);
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  // The mount script removes the empty mount points (clearing their
  // immutable attribute).
  for (const char* path : {"/nfs3.1", "/mnt/zorv/3.1"}) {
    host.Expect({"scripts/nkmount.sh", "remove", path}).Exits(0).Does([this, path] {
      tree.Remove(path);
    });
  }
  EXPECT_TRUE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_nfs_remove.txt", Trail(host));
  // 17 is reported while the withdrawal is under way, and the last status gives the outcome: 0
  // here, -17 when the bind mount stays.
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "nfs share '/nfs3.1' removed successfully"));
  EXPECT_FALSE(tree.Exists("/nfs3.1"));
  EXPECT_FALSE(tree.Exists("/mnt/zorv/3.1"));
}

TEST_F(NfsTest, RemoveFailures) {
  EXPECT_FALSE(RemoveNfsShare(disk, config, 9));
  EXPECT_TRUE(host.Logged(kLogFailure, "partition '9' not found"));
  // Volume 1 exists but has not been published yet, so the refusal differs from that for the
  // unknown volume 9.
  EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "nfs share not found"));
  EXPECT_TRUE(host.Programs().empty());

  Published({{"10.0.0.5", kOptions, kUnchanged}});
  // The exports were not read, so the model may lack some of them, and a rewrite would drop those
  // from the file. The withdrawal stops without writing.
  config.exportsRead = false;
  EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "Error updating exports file when deleting nfs share"));

  config.exportsRead = true;
  // Now the exports are known but the mounts are not. The export is withdrawn and checked, then
  // the work stops before fstab, whose other lines could be lost in a rewrite.
  config.mountsRead = false;
  ExpectExportsWrite(host, {});
  ExpectListing("");
  EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  // -20 stands for a withdrawal that did not get past the exports; -9 comes after the export is
  // gone, when the mounts could not be dealt with.
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.9: -20", "volume 3.1: -20",
                                                      "volume 3.1: -20", "volume 3.1: -9"}));
}

// A Samba share of the site that points into the volume, or into its export
// directory, would be left on an empty mount point: the withdrawal is
// refused before any file changes, and so it is while smb.conf is not known.
TEST_F(NfsTest, RemoveRefusedWhileASambaShareUsesTheVolume) {
  struct Case {
    const char* what;
    const char* path;  // of the share [cams]; none: smb.conf not read
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"on the mount point", "/mnt/zorv/3.1",
       "nfs share '/nfs3.1' not removed and '/mnt/zorv/3.1' left mounted: also shared by samba "
       "share(s) cams"},
      {"below it", "/mnt/zorv/3.1/cams/", "also shared by samba share(s) cams"},
      {"on the export directory", "/nfs3.1", "also shared by samba share(s) cams"},
      {"smb.conf not read", nullptr, "nfs share '/nfs3.1' not removed: smb.conf could not be read"},
  };
  Published({{"10.0.0.5", kOptions, kUnchanged}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.ClearRecords();
    // A copy for each row, so that the [cams] sections do not pile up in the fixture's model.
    CSystemConfig model = config;
    IniSection cams;
    cams.name = "cams";
    cams.state = kUnchanged;
    // In the row without a path the section has no entries either. The refusal must then come from
    // sambaRead being false and not from a matching share.
    if (c.path != nullptr) cams.entries = {{"path", c.path}, {"read only", "yes"}};
    model.sambaSections.push_back(cams);
    model.sambaRead = c.path != nullptr;
    EXPECT_FALSE(RemoveNfsShare(disk, model, 1));
    // Neither /etc/exports nor fstab is touched and nothing is unmounted, so the share and the
    // export both go on working.
    EXPECT_TRUE(host.Programs().empty()) << "nothing runs";
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -20"}));
    EXPECT_TRUE(host.Logged(kLogFailure, c.logged));
  }
}

TEST_F(NfsTest, BindMountThatStaysReportsSeventeenThenMinusSeventeen) {
  // Counts the pauses between unmount attempts, which the check further down compares with the
  // number of attempts.
  CountedPauses pauses;
  Published({{"10.0.0.5", kOptions, kUnchanged}});
  tree.SetMounts(
      "/dev/vdc / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /nfs3.1 ext4 rw,relatime 0 0\n");
  // The volume's export was the only one, so the file is written without any line.
  ExpectExportsWrite(host, {});
  ExpectListing("");
  ExpectFstabWrite(host, {kRootLine});
  ExpectFstabRead(host, {kRootLine});
  // Every attempt fails. No unmount of /mnt/zorv/3.1 is expected: while the bind mount stays, the
  // volume's own mount is left alone.
  host.Expect({"scripts/nkmount.sh", "umount", "/nfs3.1"}).Exits(32).Times(10);
  EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  // Ten attempts have nine pauses between them; there is none after the last.
  EXPECT_EQ(pauses.count, 9);
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 17", "volume 3.1: -17"}));
  // Still mounted, but without fstab lines in the model as in the file: the
  // next write does not put them back, the next mount step writes its own.
  ASSERT_EQ(config.mounts.size(), 3u);
  for (const Mount& mount : config.mounts) {
    // Only the root file system is still marked as having an fstab line.
    EXPECT_EQ(mount.fstabEntry, mount.mountPath == "/") << mount.mountPath;
  }
}

// A volume mounted by label and exported is published again with another
// address list, as the storage manager does it (mount, snapshot, export),
// with the real fstab script: fstab keeps both of the volume's lines.
TEST_F(NfsTest, RepublishingKeepsTheVolumesFstabLines) {
  // The root line has other options and a pass number of 1. The final comparison covers it too, so
  // a rewrite that levels out its fields would show.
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
  // The fstab script really runs and works on the files in the tree, so the test sees its effect
  // and not only its arguments. The other programs are answered by expectations.
  host.AnswerWith(testing::RealScripts(SystemPath(""), {"networkstorage_nkfstab.sh"}));
  // RefreshSystemState() is called more than once and asks these programs each time, so their
  // answers have no fixed count.
  host.Expect({"tgt-admin", "-s"}).Exits(0).Always();
  host.Expect({"scripts/nksmb.sh", "readconfig"}).Prints("[global]\n").Exits(0).Always();
  const char* kListed =
      "(async,wdelay,nohide,no_subtree_check,anonuid=1000,anongid=1000,sec=sys,rw,insecure,"
      "root_squash,all_squash)\n";
  // Kept by reference so that this answer can be withdrawn later, when the server is to list the
  // new client.
  testing::Expectation& before = host.Expect({"exportfs", "-v"})
                                     .Prints(std::string("/nfs3.1       \t10.0.0.5") + kListed)
                                     .Exits(0)
                                     .Always();
  // The records made by SetUp are dropped and the model is filled from the fstab and mount table
  // above. What is written back then depends on the readers as well.
  config.mounts.clear();
  config.RefreshSystemState();
  ASSERT_EQ(config.mounts.size(), 3u);
  Volume& volume = disk.volumes[1];
  volume.fsType = "ext4";
  volume.label = "/mnt/zorv/3.1";
  volume.type = kVolumeNfs;
  volume.location = volume.mountPath = "/nfs3.1";

  // The label is already mounted, so this step succeeds without mounting anything; the progress
  // message checked below says so.
  EXPECT_TRUE(MountVolume(disk, config, 1));
  config.RefreshSystemState();
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  ExpectOwnerGiven(host, "/nfs3.1");
  ExpectExportsWrite(host, {std::string("/nfs3.1 10.0.0.7(") + kOptions + ") "});
  // The server lists the new client once the exports are rewritten.
  host.Retire(before);
  host.Expect({"exportfs", "-v"})
      .Prints(std::string("/nfs3.1       \t10.0.0.7") + kListed)
      .Exits(0)
      .Always();
  EXPECT_TRUE(ConfigureNfsShare(disk, config, "10.0.0.7", 1));

  // The whole file is compared as text: both of the volume's lines and the root line are
  // unchanged, with nothing doubled or reordered.
  EXPECT_EQ(testing::ReadFile(SystemPath("/etc/fstab")), fstab);
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(
      host.Logged(kLogProgress, "Filesystem already mounted with the label 'LABEL=/mnt/zorv/3.1"));
  // One status from the mount step and one from the publication.
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0", "volume 3.1: 0"}));
}

// The client forms the module publishes to, and those it refuses with the
// reason it logs. A refused form stops the request before fstab or
// /etc/exports is touched.
TEST_F(NfsTest, ClientFormsOtherThanAddressesNetworksAndHostNamesAreRefused) {
  struct Case {
    const char* host;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"10.0.0.5", ""},
      {"10.0.1.0/24", ""},
      {"10.0.1.7/24", ""},
      {"10.0.2.0/255.255.255.0", ""},
      {"fe80::2", ""},
      {"2001:DB8::7", ""},
      {"2001:db8::/64", ""},
      {"::ffff:10.0.0.5", ""},
      {"recorder1", ""},
      {"Recorder-1.Example.com", ""},
      {"*", "it grants every host"},
      {"0.0.0.0/0", "it is a network of every address"},
      {"10.0.0.0/0.0.0.0", "it is a network of every address"},
      {"::/0", "it is a network of every address"},
      {"@cameras", "it is a netgroup"},
      {"*.example.com", "it is a wildcard"},
      {"rec?.example.com", "it is a wildcard"},
      {"rec[0-9].example.com", "it is a wildcard"},
      {"[fe80::2]", "it is a wildcard"},
      {"gss/krb5i", "it is not an IPv4 or IPv6 network"},
      {"10.0.1.0/33", "neither a prefix length 1-32 nor a netmask"},
      {"10.0.1.0/024", "neither a prefix length 1-32 nor a netmask"},
      {"10.0.1.0/255.0.255.0", "neither a prefix length 1-32 nor a netmask"},
      {"10.0.1.0/", "neither a prefix length 1-32 nor a netmask"},
      {"2001:db8::/129", "no prefix length 1-128"},
      {"fe80::2%eth0", "it is not an IPv6 address"},
      {"10.0.0.256", "it is not an IPv4 address"},
      {"010.0.0.5", "it is not an IPv4 address"},
      {"10.0.0", "it is not an IPv4 address"},
      {"recorder_1.example.com", "nor a host name"},
      {"-recorder.example.com", "nor a host name"},
      {"recorder..example.com", "nor a host name"},
      {"recorder.example.com.", "nor a host name"},
      {"-ro", "nor a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string fault = NfsClientFault(c.host);
    // For an accepted form only the check itself is tested here; the next test publishes such
    // forms.
    if (*c.reason == '\0') {
      EXPECT_EQ(fault, "");
      continue;
    }
    EXPECT_NE(fault.find(c.reason), std::string::npos) << fault;
    host.ClearRecords();
    std::string address = std::string("10.0.0.9, ") + c.host;
    EXPECT_FALSE(ConfigureNfsShare(disk, config, address.c_str(), 1));
    // The reason in the log is the exact text NfsClientFault returned, while the table holds only
    // a part of it.
    EXPECT_TRUE(host.Logged(kLogFailure, std::string("Failed to configure NFS share: client '") +
                                             c.host + "' refused, " + fault));
    EXPECT_TRUE(host.Programs().empty()) << "neither fstab nor /etc/exports is touched";
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -19"}));
  }
}

// Each accepted form, published and read back as the server lists it: host
// names as they resolved, the other forms as written.
TEST_F(NfsTest, EachAcceptedFormIsPublishedWhenTheServerListsIt) {
  struct Case {
    const char* requested;
    const char* listed;
  } cases[] = {
      {"10.0.2.0/255.255.255.0", "10.0.2.0/255.255.255.0"},
      {"2001:db8::/64", "2001:db8::/64"},
      {"recorder1", "recorder1.example.com"},
      {"LOCALHOST", "localhost"},
  };
  // The export exists without clients and its bind mount is in place, so each round expects only
  // the mount check, the owner step, the rewrite and the listing.
  Published({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    host.ClearRecords();
    ExpectMountPoint(host, "/mnt/zorv/3.1");
    ExpectOwnerGiven(host, "/nfs3.1");
    // The file gets the client as it was requested, "LOCALHOST" in capitals included. Only the
    // comparison with the listing allows for the resolved or lower-case name.
    ExpectExportsWrite(host, {std::string("/nfs3.1 ") + c.requested + "(" + kOptions + ") "});
    ExpectListing(Listing({{"/nfs3.1", c.listed}}));
    EXPECT_TRUE(ConfigureNfsShare(disk, config, c.requested, 1));
    EXPECT_TRUE(host.Unexpected().empty());
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
  }
}

// A volume exported to clients of any form the server can hold (written by
// hand or by an older module), published again for 10.0.0.7: the rewrite
// leaves them out, and success is reported only when the server's listing
// shows exactly 10.0.0.7.
TEST_F(NfsTest, RepublishingReplacesGrantsOfEveryFormAndChecksTheListing) {
  // The one line each rewrite must produce, whatever clients the model held before.
  const std::string kept = std::string("/nfs3.1 10.0.0.7(") + kOptions + ") ";
  struct Case {
    const char* name;
    std::string listedBefore;  // the model's reading
    std::string listedAfter;   // the server's listing after the rewrite
    const char* status;
    const char* logged;
  } cases[] = {
      {"every host", "/nfs3.1 *(rw)\n", Listing({{"/nfs3.1", "10.0.0.7"}}), "volume 3.1: 0",
       "NFS share '/nfs3.1' added successfully"},
      {"every host, still listed", "/nfs3.1\t<world>(rw)\n",
       Listing({{"/nfs3.1", "<world>"}, {"/nfs3.1", "10.0.0.7"}}), "volume 3.1: -19",
       "NFS share '/nfs3.1' is not exported as requested: the server still exports it to *"},
      {"netgroup, IPv6 and a wildcard",
       "/nfs3.1 @cameras(rw)\n/nfs3.1 fe80::2(rw)\n"
       "/nfs3.1 *.example.com(rw)\n",
       Listing({{"/nfs3.1", "10.0.0.7"}}), "volume 3.1: 0", "added successfully"},
      {"a network in netmask form, still listed", "/nfs3.1 10.0.2.0/255.255.255.0(rw)\n",
       Listing({{"/nfs3.1", "10.0.2.0/255.255.255.0"}, {"/nfs3.1", "10.0.0.7"}}), "volume 3.1: -19",
       "the server still exports it to 10.0.2.0/255.255.255.0"},
      {"the wanted client missing", "/nfs3.1 10.0.0.5(rw)\n", Listing({{"/srv", "10.0.0.7"}}),
       "volume 3.1: -19", "is not exported as requested: the server does not list the export"},
      {"a host name the server could not resolve", "", "", "volume 3.1: -19",
       "the server does not list the export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    config.nfsExports.clear();
    Published({});
    // The old clients come from listing text and not from hand-made records, so forms such as a
    // netgroup or an IPv6 address pass through the parser first.
    ParseExportfsListing(c.listedBefore, config.nfsExports);
    ExpectMountPoint(host, "/mnt/zorv/3.1");
    ExpectOwnerGiven(host, "/nfs3.1");
    ExpectExportsWrite(host, {kept});
    ExpectListing(c.listedAfter);
    // The return value is not looked at: with the bind mount in place it does not tell whether the
    // export was published. The status does.
    ConfigureNfsShare(disk, config, "10.0.0.7", 1);
    EXPECT_TRUE(host.Unexpected().empty());
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{c.status}));
    // The last character of the status picks the log level: the 0 of success or the 9 of -19.
    EXPECT_TRUE(host.Logged(
        *c.status && std::string(c.status).back() == '0' ? kLogProgress : kLogFailure, c.logged));
  }
  // The listing cannot be read after the rewrite: nothing is known, so no
  // success is reported.
  host.ClearRecords();
  ExpectMountPoint(host, "/mnt/zorv/3.1");
  ExpectOwnerGiven(host, "/nfs3.1");
  ExpectExportsWrite(host, {kept});
  // The program fails but still prints text, which must not be taken for a listing.
  host.Expect({"exportfs", "-v"}).Prints("exportfs: could not open etab").Exits(1);
  ConfigureNfsShare(disk, config, "10.0.0.7", 1);
  EXPECT_TRUE(host.Logged(kLogFailure, "the server's exports could not be listed"));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -19"}));
}

// A withdrawal that leaves the export in the server's listing stops before
// fstab, the unmount and the directories: they stay for the export the
// server still serves, and -20 is reported.
TEST_F(NfsTest, WithdrawingStopsWhileTheServerStillListsTheExport) {
  // Held as "*" in the model while the server lists it as "<world>"; both name the same client.
  Published({{"*", "rw", kUnchanged}});
  tree.MakeDirectory("/nfs3.1");
  struct Case {
    const char* name;
    std::string listing;
    int exit;
    const char* logged;
  } cases[] = {
      {"still listed", Listing({{"/nfs3.1", "<world>"}}), 0,
       "nfs share '/nfs3.1' is still exported: the server still exports it to *"},
      {"listing fails", "", 1,
       "nfs share '/nfs3.1' is still exported: the server's exports could not be listed"},
  };
  // The second round finds the export still in the model after the first one failed, so a
  // withdrawal that stopped here can be tried again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    ExpectExportsWrite(host, {});
    // In the second row the listing is empty but the exit code is 1. An empty text proves that the
    // export is gone only if the program succeeded.
    host.Expect({"exportfs", "-v"}).Prints(c.listing).Exits(c.exit);
    EXPECT_FALSE(RemoveNfsShare(disk, config, 1));
    EXPECT_TRUE(host.Unexpected().empty());
    EXPECT_TRUE(host.Logged(kLogFailure, c.logged));
    // The listing is the last program run.
    EXPECT_EQ(host.Programs().back(), (Argv{"exportfs", "-v"})) << "no fstab write, no unmount";
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -20"}));
    EXPECT_TRUE(tree.Exists("/nfs3.1"));
  }
}

TEST(SameNfsClient, TheListedNameOfARequestedClient) {
  // The match is not symmetric. A short host name matches a listed name that continues with a dot,
  // so "recorder1" matches "recorder1.example.com" but not "recorder10.example.com". The reverse
  // does not hold, and an address never matches a longer name. Letter case is ignored.
  struct Case {
    const char* requested;
    const char* listed;
    bool same;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.50", false},
      {"10.0.2.0/255.255.255.0", "10.0.2.0/24", false},  // the server lists it as written
      {"recorder1", "recorder1.example.com", true},
      {"recorder1", "recorder10.example.com", false},
      {"Recorder1.Example.COM", "recorder1.example.com", true},
      {"recorder1.example.com", "recorder1", false},
      {"LOCALHOST", "localhost", true},
      {"10.0.0.5", "10.0.0.5.example.com", false},
      {"recorder1", "*", false},
      {"rec", "rec?.example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameNfsClient(c.requested, c.listed), c.same) << c.requested << " / " << c.listed;
  }
}

TEST(SplitClientHosts, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(SplitClientHosts("10.0.0.5, 10.0.1.0/24"),
            (std::vector<std::string>{"10.0.0.5", "10.0.1.0/24"}));
  EXPECT_EQ(SplitClientHosts("10.0.0.5,"), (std::vector<std::string>{"10.0.0.5"}));
  // A list of separators and blanks gives no clients at all, not empty ones.
  EXPECT_EQ(SplitClientHosts(" , ,"), (std::vector<std::string>{}));
  // Tabs and line feeds at the ends are trimmed like spaces. Splitting does not judge the form, so
  // a wildcard comes through.
  EXPECT_EQ(SplitClientHosts("\t*.example.com \n"), (std::vector<std::string>{"*.example.com"}));
  // InitiatorFault is wider than NfsClientFault: "*", "@cameras" and "[fe80::1]" pass here but are
  // refused as clients of a new export.
  for (const char* legal : {"10.0.0.5", "10.0.1.0/24", "*", "@cameras", "host-1.example.com",
                            "[fe80::1]", "fe80::/64"}) {
    EXPECT_EQ(InitiatorFault(legal), "") << legal;
  }
  // White space inside a text is a fault, since it is not trimmed away there; one text would
  // otherwise hold two addresses.
  EXPECT_NE(InitiatorFault("10.0.0.5 10.0.0.6"), "");
  EXPECT_NE(InitiatorFault("10.0.0.5\r"), "");
  EXPECT_EQ(InitiatorFault("iqn.1994-05.com.redhat:client"), "");
}

}  // namespace
}  // namespace nk
