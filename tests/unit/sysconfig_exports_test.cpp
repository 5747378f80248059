// /etc/exports through the exports script and exportfs: reading, merging,
// rewriting, reloading and restoring.
#include <gtest/gtest.h>

#include "sysconfig/system_config.h"
#include "tests/support/golden.h"
#include "tests/support/test_host.h"
#include "tests/unit/sysconfig_support.h"

namespace nk {
namespace {

using sysconfigtest::ExpectOwnerChange;
using testing::Argv;
using testing::FormatRuns;
using testing::TestHost;

// The tests compare whole argument vectors, so one changed word makes a run a different program. A
// successful rewrite is scripted as kCreate, one addentry per written export, kBackup, kInstall
// and kReload; kReject and kRestore join in only after kReload was turned down.
const Argv kList{"exportfs", "-v"};
const Argv kReload{"exportfs", "-ra"};
const Argv kCreate{"scripts/nkexports.sh", "create"};
const Argv kBackup{"scripts/nkexports.sh", "rename", "/etc/exports", "/etc/exports.bak"};
const Argv kInstall{"scripts/nkexports.sh", "rename", "/etc/exports.nk", "/etc/exports"};
const Argv kReject{"scripts/nkexports.sh", "rename", "/etc/exports", "/etc/exports.err"};
const Argv kRestore{"scripts/nkexports.sh", "rename", "/etc/exports.bak", "/etc/exports"};

// The state defaults to kNew, so a test names a state only where the outcome depends on it.
NfsClient Client(const std::string& host, const std::string& options, EntryState state = kNew) {
  NfsClient c;
  c.host = host;
  c.options = options;
  c.state = state;
  return c;
}

NfsExport Export(std::vector<NfsClient> clients, EntryState state = kNew) {
  NfsExport e;
  e.clients = std::move(clients);
  e.state = state;
  return e;
}

class SysconfigExports : public ::testing::Test {
 protected:
  // A program that a test did not script fails that test here, so leaving out an Expect is a check
  // in itself: no addentry for an export means that it must not be written.
  void TearDown() override { EXPECT_TRUE(host.Unexpected().empty()); }

  // Covers the live file, the one being built and the backup. Tests whose write is refused before
  // any program runs do without it.
  void ExpectOwners() {
    ExpectOwnerChange(host, "/etc/exports", true, "root");
    ExpectOwnerChange(host, "/etc/exports.nk", false);
    ExpectOwnerChange(host, "/etc/exports.bak", true, "root");
  }

  TestHost host;
  // gtest builds a new fixture for each test, so no reading carries over: exportsRead has to be
  // earned by GetNfsExports or set by hand before WriteExports will work.
  CSystemConfig config;
};

TEST_F(SysconfigExports, ReadsTheLiveExports) {
  host.ExpectCapture("exportfs-v");
  std::map<std::string, NfsExport> exports;
  EXPECT_TRUE(config.GetNfsExports(exports));
  EXPECT_TRUE(config.exportsRead);
  EXPECT_EQ(exports.size(), 3u);
  EXPECT_EQ(exports.at("/nfs3.1").clients.size(), 2u);
  // The key holds a plain space, not an escape, which is why writing has to escape the path again.
  EXPECT_EQ(exports.at("/mnt/with space").clients.at(0).host, "*");
}

TEST_F(SysconfigExports, AFailedListingLeavesTheMapAlone) {
  host.Expect(kList).Prints("exportfs: could not open /var/lib/nfs/etab").Exits(1);
  // The entry made beforehand shows that a failed reading neither clears the map nor adds to it.
  std::map<std::string, NfsExport> exports{{"/kept", Export({})}};
  EXPECT_FALSE(config.GetNfsExports(exports));
  EXPECT_FALSE(config.exportsRead);
  EXPECT_EQ(exports.size(), 1u);
  EXPECT_TRUE(host.Logged(50,
                          "Cannot get info about NFS shares with nfs-kernel-server, error: "
                          "exportfs: could not open /var/lib/nfs/etab"));
  // A program that cannot be started has no output to report, so the log carries the start error
  // code instead of the listing's text.
  host.Expect(kList).FailsToStart(2);
  EXPECT_FALSE(config.GetNfsExports(exports));
  EXPECT_TRUE(host.Logged(50, "Failed to execute exportfs -v. Error code: 2"));
}

TEST_F(SysconfigExports, AddOrMarkClientMatchesTheHostExactly) {
  std::vector<NfsClient> clients{Client("10.0.0.5", "rw", kStale)};
  CSystemConfig::AddOrMarkClient(clients, Client("10.0.0.5", "ro"));
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].state, kUnchanged);
  EXPECT_EQ(clients[0].options, "rw");  // a known host keeps its options
  CSystemConfig::AddOrMarkClient(clients, Client("10.0.0.50", "ro"));
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[1].state, kNew);
}

TEST_F(SysconfigExports, ReconcilesExportsAndTheirClients) {
  std::map<std::string, NfsExport> fresh{
      {"/nfs3.1", Export({Client("10.0.0.5", "rw"), Client("10.0.1.0/24", "rw")})},
      {"/srv", Export({Client("127.0.0.1", "ro")})}};
  // The config starts with no exports, so both entries are new and the result, which tells whether
  // exports or hosts came or went, is true.
  EXPECT_TRUE(config.ReconcileNfsExports(fresh));
  ASSERT_EQ(config.nfsExports.size(), 2u);
  EXPECT_EQ(config.nfsExports.at("/srv").state, kNew);

  // Other options for the same host: taken over, no change.
  fresh = {{"/nfs3.1", Export({Client("10.0.0.5", "ro"), Client("10.0.1.0/24", "rw")})},
           {"/srv", Export({Client("127.0.0.1", "ro")})}};
  EXPECT_FALSE(config.ReconcileNfsExports(fresh));
  EXPECT_EQ(config.nfsExports.at("/nfs3.1").clients[0].options, "ro");
  // The first pass left this export kNew; being matched by the second is what settles it to
  // kUnchanged.
  EXPECT_EQ(config.nfsExports.at("/nfs3.1").state, kUnchanged);
  EXPECT_EQ(config.nfsExports.at("/nfs3.1").clients[0].state, kUnchanged);

  // A client gone: erased, and its export is Changed; a new one appended.
  fresh = {{"/nfs3.1", Export({Client("10.0.1.0/24", "rw"), Client("10.0.0.9", "rw")})},
           {"/srv", Export({Client("127.0.0.1", "ro")})}};
  EXPECT_TRUE(config.ReconcileNfsExports(fresh));
  // This reference points into the map and dies with the entry, which the last reconcile below
  // erases. Don't use it after that call.
  const NfsExport& nfs = config.nfsExports.at("/nfs3.1");
  EXPECT_EQ(nfs.state, kChanged);
  ASSERT_EQ(nfs.clients.size(), 2u);
  EXPECT_EQ(nfs.clients[0].host, "10.0.1.0/24");
  EXPECT_EQ(nfs.clients[1].host, "10.0.0.9");
  EXPECT_EQ(nfs.clients[1].state, kNew);

  // An export gone, another new; a Deleted mark is matched again.
  config.nfsExports.at("/srv").state = kDeleted;
  fresh = {{"/srv", Export({Client("127.0.0.1", "ro")})},
           {"/nfs4.1", Export({Client("10.0.0.5", "rw")})}};
  EXPECT_TRUE(config.ReconcileNfsExports(fresh));
  ASSERT_EQ(config.nfsExports.size(), 2u);
  // A vanished export is removed from the map, not kept with a mark.
  EXPECT_EQ(config.nfsExports.count("/nfs3.1"), 0u);
  EXPECT_EQ(config.nfsExports.at("/srv").state, kUnchanged);
  EXPECT_EQ(config.nfsExports.at("/nfs4.1").state, kNew);
}

TEST_F(SysconfigExports, WritesOneLinePerExportWithLiveClients) {
  config.exportsRead = true;
  std::map<std::string, NfsExport> exports{
      {"/nfs3.1", Export({Client("10.0.0.5", "rw,all_squash"), Client("10.0.0.6", "rw", kStale),
                          Client("10.0.1.0/24", "ro", kUnchanged)})},
      {"/nfs3.2", Export({})},
      {"/nfs3.3", Export({Client("10.0.0.5", "rw", kStale)})},
      {"/nfs3.4", Export({Client("10.0.0.5", "rw")}, kDeleted)},
      {"/srv", Export({Client("127.0.0.1", "ro")}, kChanged)}};
  ExpectOwners();
  host.Expect(kCreate).Exits(0);
  // Each client is followed by a space, the last one too, so the trailing space is part of the
  // expected argument.
  host.Expect(
          {"scripts/nkexports.sh", "addentry", "/nfs3.1 10.0.0.5(rw,all_squash) 10.0.1.0/24(ro) "})
      .Exits(0);
  host.Expect({"scripts/nkexports.sh", "addentry", "/srv 127.0.0.1(ro) "}).Exits(0);
  host.Expect(kBackup).Exits(0);
  host.Expect(kInstall).Exits(0);
  host.Expect(kReload).Exits(0);
  EXPECT_TRUE(config.WriteExports(exports));
  testing::ExpectGolden("sysconfig_write_exports.txt", FormatRuns(host.Programs()));
  EXPECT_TRUE(host.Logged(0, "Created a temporary exports.nk"));
}

TEST_F(SysconfigExports, ARejectedReloadPutsThePreviousFileBack) {
  config.exportsRead = true;
  std::map<std::string, NfsExport> exports{{"/nfs3.1", Export({Client("10.0.0.5", "rw")})}};
  // Output alone counts as a rejection: the first case exits with 0 and is still rolled back.
  struct Case {
    const char* name;
    std::string output;
    int exit;
    bool restored;
  } cases[] = {
      {"warning on stdout", "exportfs: a warning\n", 0, true},
      {"error exit", "", 1, true},
      {"restore fails", "", 1, false},
  };
  for (const Case& c : cases) {
    host.ClearRecords();
    ExpectOwners();
    host.Expect(kCreate).Exits(0);
    host.Expect({"scripts/nkexports.sh", "addentry", "/nfs3.1 10.0.0.5(rw) "}).Exits(0);
    host.Expect(kBackup).Exits(0);
    host.Expect(kInstall).Exits(0);
    host.Expect(kReload).Prints(c.output).Exits(c.exit);
    host.Expect(kReject).Exits(1);  // its result does not matter
    host.Expect(kRestore).Exits(c.restored ? 0 : 1);
    // The second reload makes the restored file take effect, so it is expected only when the
    // restore worked.
    if (c.restored) host.Expect(kReload).Exits(0);
    EXPECT_FALSE(config.WriteExports(exports)) << c.name;
    std::vector<Argv> runs = host.Programs();
    // Keeps the unsigned index below from wrapping around.
    ASSERT_GE(runs.size(), 3u);
    // With a restore the last runs are kReject, kRestore, kReload, so kReject is third from the
    // end; without one the reload is missing and it is second.
    EXPECT_EQ(runs[runs.size() - (c.restored ? 3 : 2)], kReject) << c.name;
    EXPECT_EQ(runs.back(), c.restored ? kReload : kRestore) << c.name;
    EXPECT_TRUE(host.Logged(50, "Error configuring nfs shares : " + c.output)) << c.name;
    EXPECT_EQ(host.Logged(50, "Failed to restart NFS"), !c.restored) << c.name;
  }
}

TEST_F(SysconfigExports, StopsBeforeTheLiveFileOnAnEarlyFailure) {
  config.exportsRead = true;
  std::map<std::string, NfsExport> exports{{"/a", Export({Client("10.0.0.5", "rw")})},
                                           {"/b", Export({Client("10.0.0.5", "rw")})}};
  ExpectOwners();
  host.Expect(kCreate).Exits(0);
  host.Expect({"scripts/nkexports.sh", "addentry", "/a 10.0.0.5(rw) "}).Prints("no space").Exits(1);
  EXPECT_FALSE(config.WriteExports(exports));
  // The map is walked in key order, so /a fails first. Nothing follows it: neither /b nor the
  // backup, the install or the reload.
  EXPECT_EQ(host.Programs().back(), (Argv{"scripts/nkexports.sh", "addentry", "/a 10.0.0.5(rw) "}));
  EXPECT_TRUE(host.Logged(50,
                          "Failed to execute scripts/nkexports.sh addentry. Error: 1 - no "
                          "space "));

  host.ClearRecords();
  ExpectOwners();
  host.Expect(kCreate).FailsToStart(2);
  EXPECT_FALSE(config.WriteExports(exports));
  EXPECT_TRUE(host.Logged(50, "Failed to execute scripts/nkexports.sh create. Error code: 2"));
}

TEST_F(SysconfigExports, RefusesWithoutAGoodReadingOrWithAHostileValue) {
  std::map<std::string, NfsExport> good{{"/nfs3.1", Export({Client("10.0.0.5", "rw")})}};
  EXPECT_FALSE(config.WriteExports(good));
  EXPECT_TRUE(host.Logged(50, "Refusing to rewrite /etc/exports"));

  config.exportsRead = true;
  struct Case {
    std::string path, host, options, message;
  } cases[] = {
      {"/nfs3.1", "10.0.0.5(rw) *", "rw", "Refused exports host \"10.0.0.5(rw) *\""},
      {"/nfs3.1", "10.0.0.5 *", "rw", "it holds white space"},
      {"/nfs3.1", "10.0.0.5\n/ *", "rw", "it holds a line feed"},
      {"/nfs3.1", "10.0.0.5", "rw) *(rw", "Refused exports options"},
      {"/nfs3.1", "10.0.0.5", "rw,\rx", "it holds a carriage return"},
  };
  for (const Case& c : cases) {
    host.ClearRecords();
    std::map<std::string, NfsExport> exports{{c.path, Export({Client(c.host, c.options)})}};
    EXPECT_FALSE(config.WriteExports(exports)) << c.message;
    EXPECT_TRUE(host.Logged(50, c.message)) << c.message;
    // The values are checked before the first program, so not even the temporary file is created.
    EXPECT_TRUE(host.Programs().empty()) << c.message;
  }
}

// Paths come from the server's listing, which prints them as they are: in the
// exports line each character that would end the path word, open a comment
// or break the line is an octal escape, as exportfs writes them itself.
TEST_F(SysconfigExports, PathsAreWrittenWithTheirSpecialCharactersEscaped) {
  config.exportsRead = true;
  std::map<std::string, NfsExport> exports{
      {"/mnt/with space", Export({Client("*", "ro")})},
      {"/srv/x(y)#\"'\\z", Export({Client("10.0.0.5", "rw")})},
      {"/ *(rw)\n/nfs3.1", Export({Client("10.0.0.6", "rw")})}};
  ExpectOwners();
  host.Expect(kCreate).Exits(0);
  // Space, parentheses and line feed become \040, \050, \051 and \012, while the asterisk stays,
  // as it is harmless inside a path word. The backslash in the /srv path is escaped too, as \134,
  // or it could be read as the start of an escape.
  host.Expect({"scripts/nkexports.sh", "addentry", "/\\040*\\050rw\\051\\012/nfs3.1 10.0.0.6(rw) "})
      .Exits(0);
  host.Expect({"scripts/nkexports.sh", "addentry", "/mnt/with\\040space *(ro) "}).Exits(0);
  host.Expect({"scripts/nkexports.sh", "addentry",
               "/srv/x\\050y\\051\\043\\042\\047\\134z 10.0.0.5(rw) "})
      .Exits(0);
  host.Expect(kBackup).Exits(0);
  host.Expect(kInstall).Exits(0);
  host.Expect(kReload).Exits(0);
  EXPECT_TRUE(config.WriteExports(exports));
}

}  // namespace
}  // namespace nk
