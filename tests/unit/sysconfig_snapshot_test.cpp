// The system snapshot: every source read and merged in one call, and what
// happens when a reading fails.
#include <gtest/gtest.h>

#include "host/system_paths.h"
#include "sysconfig/system_config.h"
#include "tests/support/golden.h"
#include "tests/support/test_host.h"
#include "tests/unit/sysconfig_support.h"

namespace nk {
namespace {

using sysconfigtest::ExpectOwnerChange;
using sysconfigtest::Fixture;
using testing::Argv;
using testing::FormatRuns;
using testing::TestHost;

// Drives RefreshSystemState with scripted program results and fixture files, then checks the
// model, its four read flags and the programs that ran. A test picks a root, queues the four
// readings with ExpectReadings and refreshes, in that order, since a refresh uses up what was
// prepared before it. The model left in config by one refresh is what the next one is compared
// with. Tests that go on to a writer clear the host's records first, so that the recorded programs
// are the writer's alone.
const Argv kFstabRead{"scripts/networkstorage_nkfstab.sh", "read"};
const Argv kShow{"tgt-admin", "-s"};
const Argv kReadConfig{"scripts/nksmb.sh", "readconfig"};
const Argv kList{"exportfs", "-v"};

const char kSmbConf[] =
    "[global]\n"
    "   workgroup = WORKGROUP\n"
    "[printers]\n"
    "   path = /var/tmp\n"
    "[disk3.1]\n"
    "   path = /mnt/zorv/3.1\n"
    "   valid users = admin\n";

class SysconfigSnapshot : public ::testing::Test {
 protected:
  void SetUp() override { SetSystemRootForTests(sysconfigtest::FixtureRoot()); }
  // The root is set through a free function and not held by the fixture object, so it has to be
  // set again here. A program run that nobody expected fails the test at this point, even when the
  // test's own checks passed.
  void TearDown() override {
    SetSystemRootForTests("");
    EXPECT_TRUE(host.Unexpected().empty());
  }

  // The readings of one snapshot, each succeeding unless asked otherwise.
  struct Readings {
    // A nonzero fstabExit changes only the exit code, and the good listing is still printed. A
    // nonzero showExit or listExit also replaces the captured output with an error text.
    int fstabExit = 0;
    int showExit = 0;
    // The default has three sections. Of these, disk3.1 has its path on a mount that is absent
    // from the unmounted root.
    std::string smbConf = kSmbConf;
    int listExit = 0;
  };
  void ExpectReadings(const Readings& r) {
    host.Expect(kFstabRead).Prints(Fixture("fstab.txt")).Exits(r.fstabExit);
    if (r.showExit == 0) {
      host.ExpectCapture("tgt-admin-show");
    } else {
      host.Expect(kShow)
          .Prints("tgtadm: can't send the request to the tgt daemon")
          .Exits(r.showExit);
    }
    // This script exits with 0 here whatever the readings are, so a test makes the samba reading
    // fail through the text in smbConf.
    host.Expect(kReadConfig).Prints(r.smbConf).Exits(0);
    if (r.listExit == 0) {
      host.ExpectCapture("exportfs-v");
    } else {
      host.Expect(kList).Prints("exportfs: cannot open").Exits(r.listExit);
    }
  }

  // Googletest builds a new fixture for each test, so both start fresh. Within one test config
  // keeps its model from refresh to refresh.
  TestHost host;
  CSystemConfig config;
};

TEST_F(SysconfigSnapshot, ASecondSnapshotOfAnUnchangedSystemReportsNothing) {
  ExpectReadings({});
  EXPECT_TRUE(config.RefreshSystemState());
  EXPECT_EQ(config.mounts.size(), 10u);
  EXPECT_EQ(config.targets.size(), 2u);
  EXPECT_EQ(config.sambaSections.size(), 3u);
  EXPECT_EQ(config.nfsExports.size(), 3u);  // /nfs3.1, /srv and the long path's world export
  EXPECT_TRUE(config.mountsRead && config.targetsRead && config.sambaRead && config.exportsRead);
  ASSERT_EQ(config.requiredBinaries.size(), 8u);
  const char* names[] = {"parted",    "mkfs.ext4", "mount", "umount",
                         "tgt-admin", "tgtd",      "smbd",  "exportfs"};
  const char* services[] = {"", "", "", "", "", "tgt", "smbd", ""};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(config.requiredBinaries[i].binary, names[i]);
    EXPECT_EQ(config.requiredBinaries[i].service, services[i]);
    EXPECT_FALSE(config.requiredBinaries[i].found);
  }
  testing::ExpectGolden("sysconfig_snapshot_runs.txt", FormatRuns(host.Programs()));

  config.requiredBinaries[0].found = true;  // the list is installed only once
  ExpectReadings({});
  EXPECT_FALSE(config.RefreshSystemState());
  EXPECT_TRUE(config.requiredBinaries[0].found);
  for (const Mount& m : config.mounts) EXPECT_EQ(m.state, kUnchanged);
  for (const ActiveTarget& t : config.targets) EXPECT_EQ(t.state, kUnchanged);
  for (const IniSection& s : config.sambaSections) EXPECT_EQ(s.state, kUnchanged);
  for (const auto& e : config.nfsExports) EXPECT_EQ(e.second.state, kUnchanged);
}

TEST_F(SysconfigSnapshot, AFilesystemUnmountedOutsideRemovesItsShare) {
  ExpectReadings({});
  // The owner must be named admin, because ExpectOwnerChange expects that name by default in its
  // changeowner call.
  config.SetOwner("admin", 1000, 1000);
  config.RefreshSystemState();
  host.ClearRecords();

  SetSystemRootForTests(std::string(NK_FIXTURE_DIR) + "/sysconfig/root-unmounted");
  // The smb.conf text is the same as before and still holds disk3.1. Only the mount table differs,
  // so the removal of the share must come from comparing the two sources.
  ExpectReadings({});
  ExpectOwnerChange(host, "/etc/samba/smb.conf", true);
  // The .nk file is reported as missing, so no changeowner call is expected for it.
  ExpectOwnerChange(host, "/etc/samba/smb.conf.nk", false);
  ExpectOwnerChange(host, "/etc/samba/smb.conf.bak", true);
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "create"}).Exits(0);
  // Only global and printers are written back. A call for disk3.1 would be unexpected and fail in
  // TearDown. The printers section also has a path, /var/tmp, but is kept.
  host.Expect({"scripts/nksmb.sh", "addsection", "global"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "addentry", "workgroup", "WORKGROUP"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "addsection", "printers"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "addentry", "path", "/var/tmp"}).Exits(0);
  // The live file moves to .bak before the .nk file takes its name. The other way round, the new
  // file would overwrite the old one and then be moved away as the backup.
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"})
      .Exits(0);
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"})
      .Exits(0);
  EXPECT_TRUE(config.RefreshSystemState());
  EXPECT_EQ(config.mounts.size(), 8u);
  EXPECT_TRUE(host.Logged(50,
                          "removing samba share 'disk3.1' because its file system is not "
                          "mounted"));
  testing::ExpectGolden("sysconfig_snapshot_unmounted_runs.txt", FormatRuns(host.Programs()));
}

TEST_F(SysconfigSnapshot, AFailedReadingKeepsTheModelAndStopsItsWriter) {
  ExpectReadings({});
  config.RefreshSystemState();
  // These are copies, so the second refresh cannot change what its results are compared with.
  std::vector<Mount> mounts = config.mounts;
  std::vector<ActiveTarget> targets = config.targets;
  std::map<std::string, NfsExport> exports = config.nfsExports;

  // The mount table is read, but the fstab listing fails; tgt-admin and
  // exportfs fail too. smb.conf is read and shrinks.
  SetSystemRootForTests(std::string(NK_FIXTURE_DIR) + "/sysconfig/root-unmounted");
  Readings failing;
  failing.fstabExit = 1;
  failing.showExit = 22;
  failing.listExit = 1;
  failing.smbConf = "[global]\n   workgroup = WORKGROUP\n";
  ExpectReadings(failing);
  EXPECT_TRUE(config.RefreshSystemState());  // smb.conf lost two sections
  // The unmounted root has 8 mounts and the model held 10. The count staying at 10 shows that a
  // mount table without its fstab listing is not merged, not even in part.
  EXPECT_EQ(config.mounts.size(), mounts.size());
  EXPECT_EQ(config.targets.size(), targets.size());
  EXPECT_EQ(config.nfsExports.size(), exports.size());
  EXPECT_EQ(config.sambaSections.size(), 1u);
  EXPECT_FALSE(config.mountsRead);
  EXPECT_FALSE(config.targetsRead);
  EXPECT_FALSE(config.exportsRead);
  EXPECT_TRUE(config.sambaRead);
  EXPECT_FALSE(host.Logged(50, "removing samba share"));  // mounts unknown: nothing removed

  host.ClearRecords();
  // The lists passed in are the good ones kept from the first refresh, so it is the failed reading
  // that makes each writer refuse, before it starts a program.
  EXPECT_FALSE(config.WriteFstab(config.mounts));
  EXPECT_FALSE(config.WriteTargetConfig(config.targets, false, false));
  EXPECT_FALSE(config.WriteExports(config.nfsExports));
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_TRUE(host.Logged(50, "Refusing to rewrite /etc/fstab"));
  EXPECT_TRUE(host.Logged(50, "Refusing to rewrite the tgt targets configuration"));
  EXPECT_TRUE(host.Logged(50, "Refusing to rewrite /etc/exports"));

  // Good readings again: the model follows the system and the writers work.
  SetSystemRootForTests(sysconfigtest::FixtureRoot());
  ExpectReadings({});
  // smb.conf grows from the one section left in the model back to three, which is enough to report
  // a change.
  EXPECT_TRUE(config.RefreshSystemState());
  EXPECT_TRUE(config.mountsRead && config.targetsRead && config.sambaRead && config.exportsRead);
  host.ClearRecords();
  host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(0);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "rename", "/etc/fstab.nk", "/etc/fstab"})
      .Exits(0);
  // An empty list is accepted once the mounts have been read: the script creates the .nk file and
  // renames it, with no call for an entry in between.
  EXPECT_TRUE(config.WriteFstab({}));
}

TEST_F(SysconfigSnapshot, ASmbConfTheIniReaderRejectsIsAFailedReading) {
  ExpectReadings({});
  config.RefreshSystemState();
  ASSERT_EQ(config.sambaSections.size(), 3u);

  Readings rejected;
  rejected.smbConf = "[global]\n   workgroup = A\n   workgroup = B\n";
  ExpectReadings(rejected);
  // The rejected samba reading leaves its model as it was and the other three sources are
  // unchanged, so there is nothing to report.
  EXPECT_FALSE(config.RefreshSystemState());
  EXPECT_TRUE(host.Logged(50, "Cannot read smb.conf: <unspecified file>(3): duplicate key name"));
  EXPECT_FALSE(config.sambaRead);
  EXPECT_EQ(config.sambaSections.size(), 3u);  // kept
  EXPECT_TRUE(config.exportsRead);             // the rest of the snapshot ran

  host.ClearRecords();
  EXPECT_FALSE(config.WriteSambaConfig(config.sambaSections, true));
  EXPECT_FALSE(config.UpdateSambaProperty("disk3.1", "oplocks", "no"));
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_TRUE(host.Logged(50, "Refusing to rewrite /etc/samba/smb.conf"));
}

TEST_F(SysconfigSnapshot, NothingIsWrittenBeforeTheFirstGoodReading) {
  host.Expect(kFstabRead).Exits(1);
  host.Expect(kShow).Exits(22);
  host.Expect(kReadConfig).Exits(2);
  host.Expect(kList).Exits(1);
  EXPECT_FALSE(config.RefreshSystemState());
  EXPECT_TRUE(config.mounts.empty());
  EXPECT_TRUE(config.sambaSections.empty());
  host.ClearRecords();
  // Empty lists are what a model that was never read would hand over. Writing them would replace
  // the live files with empty ones.
  EXPECT_FALSE(config.WriteFstab({}));
  EXPECT_FALSE(config.WriteSambaConfig({}, true));
  EXPECT_FALSE(config.WriteExports({}));
  EXPECT_FALSE(config.WriteTargetConfig({}, true, false));
  EXPECT_FALSE(config.RemoveUnmountedShares());
  EXPECT_TRUE(host.Programs().empty());
  // One refusal for each of the four writers. RemoveUnmountedShares returns false without adding a
  // fifth.
  EXPECT_EQ(host.CountLogged(50, "Refusing to rewrite"), 4u);
}

}  // namespace
}  // namespace nk
