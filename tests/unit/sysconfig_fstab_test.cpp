// The mount table and fstab: reading, merging and rewriting through the
// fstab script.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "host/system_paths.h"
#include "sysconfig/system_config.h"
#include "tests/support/golden.h"
#include "tests/support/script_runner.h"
#include "tests/support/test_host.h"
#include "tests/unit/sysconfig_support.h"

namespace nk {
namespace {

using sysconfigtest::Fixture;
using testing::Argv;
using testing::FormatRuns;
using testing::TestHost;

// Checks how CSystemConfig reads mounts, reconciles a reading with its model and rewrites fstab
// through a script. The first fixture points the system root at prepared files and declares each
// script run to a TestHost, which answers with scripted output and exit codes; the second writes
// its own /etc/fstab and /proc/mounts below a temporary root and runs the real script. A rewrite
// needs mountsRead to be true, so a test sets the flag by hand or gets it from a reading in which
// both sources were good. The system root outlives a fixture object, so both fixtures reset it
// when they end.
const Argv kFstabRead{"scripts/networkstorage_nkfstab.sh", "read"};

// A test must declare its script runs with host.Expect before the call that triggers them.
// TearDown fails the test on whatever the host lists in Unexpected(), so the tests of this fixture
// leave that check to it.
class SysconfigFstab : public ::testing::Test {
 protected:
  void SetUp() override { SetSystemRootForTests(sysconfigtest::FixtureRoot()); }
  void TearDown() override {
    // The root is not a member of the fixture. Left as it is, it would still point at the fixture
    // directory for a later test that sets no root of its own.
    SetSystemRootForTests("");
    EXPECT_TRUE(host.Unexpected().empty());
  }

  // Compares the path exactly, a trailing slash included, and gives the first match or null. The
  // pointer aims into the caller's vector, so it is good only until that vector is filled again.
  const Mount* Find(const std::vector<Mount>& mounts, const std::string& path) {
    for (const Mount& m : mounts) {
      if (m.mountPath == path) return &m;
    }
    return nullptr;
  }

  TestHost host;
  // gtest builds a new fixture object for each test, so neither the model nor mountsRead carries
  // over from one test to the next.
  CSystemConfig config;
};

// Two sources are joined by mount point: device, type and options come from the mount table, while
// the fstab fields and the pass number come from the fstab line for the same directory.
TEST_F(SysconfigFstab, ReadsTheMountTableAndItsFstabLines) {
  host.Expect(kFstabRead).Prints(Fixture("fstab.txt")).Exits(0);
  std::vector<Mount> mounts(1);  // cleared by the reading
  EXPECT_TRUE(config.GetMounts(mounts));
  EXPECT_TRUE(config.mountsRead);
  // Ten rows of the mount table and nothing else. The blank record passed in would have made it
  // eleven, and the lines of fstab that are not mounted would have added more.
  ASSERT_EQ(mounts.size(), 10u);
  EXPECT_EQ(mounts[0].device, "sysfs");

  const Mount* root = Find(mounts, "/");
  ASSERT_NE(root, nullptr);
  // The kernel's name and fstab's name of one filesystem are held side by side, here /dev/vdc and
  // a UUID. A rewrite has to use the fstab text, or the line would change its meaning for the
  // administrator.
  EXPECT_EQ(root->device, "/dev/vdc");
  EXPECT_EQ(root->options, "rw,relatime");
  EXPECT_TRUE(root->fstabEntry);
  EXPECT_EQ(root->fstabDevice, "UUID=2d3c5a1e-1111-4222-8333-444455556666");
  EXPECT_EQ(root->fstabOptions, "errors=remount-ro");
  EXPECT_EQ(root->passno, 1);  // from fstab, the mount table says 0
  // Reading says nothing about change. A record stays kNew until ReconcileMounts compares it with
  // the model.
  EXPECT_EQ(root->state, kNew);

  const Mount* nested = Find(mounts, "/srv/backup/nested");
  ASSERT_NE(nested, nullptr);
  EXPECT_TRUE(nested->fstabEntry);  // four fields are enough
  // A line of four fields carries no pass number, so the 0 of the mount table stands; /srv/backup
  // gets its 2 from fstab.
  EXPECT_EQ(nested->passno, 0);
  EXPECT_EQ(Find(mounts, "/srv/backup")->passno, 2);

  // A bind mount appears in the kernel's table under its block device, while its fstab line names
  // the source directory. Both names are kept, because HasFstabEntry accepts either one.
  const Mount* bind = Find(mounts, "/nfs3.1");
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->device, "/dev/sdb1");
  EXPECT_EQ(bind->fstabDevice, "/mnt/zorv/3.1");
  EXPECT_EQ(bind->fstabOptions, "bind");

  // Mounted but not named in fstab: the record exists and only its fstab part stays unset.
  EXPECT_FALSE(Find(mounts, "/mnt/zorv/3.2")->fstabEntry);
  EXPECT_FALSE(Find(mounts, "/run")->fstabEntry);
  EXPECT_NE(Find(mounts, "/media/my disk"), nullptr);  // the table's \040 is decoded
  EXPECT_EQ(Find(mounts, "/mnt/offline"), nullptr);    // fstab lines alone add nothing
  EXPECT_EQ(Find(mounts, "/media/cdrom0"), nullptr);

  // This message and the next two follow one record from its table row to the join. /dev/sdb1 also
  // backs /nfs3.1, so the directory is what tells the two apart.
  EXPECT_TRUE(host.Logged(0,
                          "Adding an entry to mountdata: device /dev/sdb1, directory "
                          "/mnt/zorv/3.1, options rw,relatime."));
  // The text already shows fstab entry 1 and the LABEL device, so it describes the record after
  // the fstab line was joined to it.
  EXPECT_TRUE(host.Logged(0,
                          "Inspecting mountdata: Partition: /dev/sdb1, mount path: "
                          "/mnt/zorv/3.1, type: ext4, opts: rw,relatime, frequency: 0, passno: "
                          "0, mount state: 0, fstab entry: 1, fstab device: LABEL=/mnt/zorv/3.1, "
                          "fstab opts: relatime,errors=remount-ro."));
  EXPECT_TRUE(host.Logged(0,
                          "Updated mountdata with matching fstab entry: fsdevice "
                          "LABEL=/mnt/zorv/3.1, fsdirectory /mnt/zorv/3.1, fsoptions "
                          "relatime,errors=remount-ro."));
  // A reading is no change: said at level 0 only.
  EXPECT_TRUE(host.Logged(0, "Mount table and fstab read: 10 mounts."));
  // The level 25 message comes with RefreshMounts when the model changes; GetMounts alone must not
  // give it.
  EXPECT_EQ(host.CountLogged(25, "Mounts updated"), 0u);
}

// Without a table the caller's list is not cleared: its records stay and the fstab lines are
// matched against them.
TEST_F(SysconfigFstab, WithoutAMountTableTheCallersListIsEnriched) {
  // With the root one level deeper, the table is looked for at proc/proc/mounts below the fixture
  // directory.
  SetSystemRootForTests(sysconfigtest::FixtureRoot() + "/proc");  // has no proc/mounts
  host.Expect(kFstabRead).Prints("/dev/vdd1 /srv/backup ext4 defaults 0 2\n").Exits(0);
  std::vector<Mount> mounts(1);
  mounts[0].mountPath = "/srv/backup";
  EXPECT_TRUE(config.GetMounts(mounts));  // the result of the fstab reading
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(mounts[0].fstabEntry);
  // The flag is stricter than the result. One good source is enough for GetMounts to return true,
  // but mountsRead needs both, and WriteFstab relies on the flag.
  EXPECT_FALSE(config.mountsRead);
}

TEST_F(SysconfigFstab, AFailedFstabListingIsAFailedReading) {
  host.Expect(kFstabRead).Prints("cannot read\n").Exits(2);
  std::vector<Mount> mounts;
  EXPECT_TRUE(config.GetMounts(mounts));  // the mount table was read
  // The ten rows stay in the list although no fstab line could be joined to them, so fstabEntry
  // says nothing about the real file after such a reading.
  EXPECT_EQ(mounts.size(), 10u);
  EXPECT_FALSE(config.mountsRead);
  // The number is the exit code. The script's output follows unchanged, its line feed included,
  // and then one blank, which is why the text ends in a line feed and a space.
  EXPECT_TRUE(host.Logged(
      50, "Failed to execute scripts/networkstorage_nkfstab.sh read. Error: 2 - cannot read\n "));
  EXPECT_FALSE(host.Logged(0, "Mount table and fstab read"));

  SetSystemRootForTests(sysconfigtest::FixtureRoot() + "/proc");
  // A program that never started has no output to quote, so the message has the other form, "Error
  // code: 2". With the table missing too, neither source is left and the result is false.
  host.Expect(kFstabRead).FailsToStart(2);
  EXPECT_FALSE(config.GetMounts(mounts));
  EXPECT_TRUE(
      host.Logged(50, "Failed to execute scripts/networkstorage_nkfstab.sh read. Error code: 2"));
}

// Leaves the fstab fields at their defaults, so a record has no fstab line until a test sets
// fstabEntry. The default "rw" matters later: WriteFstab writes it as the options field when
// fstabOptions is empty.
Mount MakeMount(const std::string& device, const std::string& path, const std::string& type,
                const std::string& options = "rw") {
  Mount m;
  m.device = device;
  m.mountPath = path;
  m.type = type;
  m.options = options;
  return m;
}

// The steps share one config, and each starts from the model the one before it left, so they
// cannot be reordered. The result is true when a mount came, went or was replaced, and false when
// only options or fstab data differ.
TEST_F(SysconfigFstab, ReconcilesAFreshReading) {
  std::vector<Mount> fresh{MakeMount("/dev/a", "/a", "ext4"), MakeMount("/dev/b", "/b", "ext4")};
  EXPECT_TRUE(config.ReconcileMounts(fresh));
  ASSERT_EQ(config.mounts.size(), 2u);
  EXPECT_EQ(config.mounts[0].state, kNew);

  // The list is built anew for each step, so the test does not depend on what the call leaves in
  // its argument.
  fresh = {MakeMount("/dev/a", "/a", "ext4"), MakeMount("/dev/b", "/b", "ext4")};
  EXPECT_FALSE(config.ReconcileMounts(fresh));
  EXPECT_EQ(config.mounts[1].state, kUnchanged);

  // A remount with other options is no change, and the model keeps its own;
  // the fstab line is taken from the reading.
  config.mounts[1].state = kDeleted;  // marked by an operation, still mounted
  // The table now says "ro" for /a while the model says "rw". The fstab data below is set on the
  // reading only, to show which side wins for each field.
  fresh = {MakeMount("/dev/a", "/a", "ext4", "ro"), MakeMount("/dev/b", "/b", "ext4")};
  fresh[0].fstabEntry = true;
  fresh[0].fstabDevice = "LABEL=a";
  fresh[0].fstabOptions = "noatime";
  fresh[0].passno = 2;
  EXPECT_FALSE(config.ReconcileMounts(fresh));
  EXPECT_EQ(config.mounts[0].options, "rw");
  EXPECT_TRUE(config.mounts[0].fstabEntry);
  EXPECT_EQ(config.mounts[0].fstabDevice, "LABEL=a");
  EXPECT_EQ(config.mounts[0].fstabOptions, "noatime");
  EXPECT_EQ(config.mounts[0].passno, 2);
  // The reading still lists /b, so the kDeleted mark goes back to kUnchanged: a mark set by an
  // operation does not outlast a reading that contradicts it.
  EXPECT_EQ(config.mounts[1].state, kUnchanged);

  // Its line gone from fstab, the mount no longer has one in the model: a
  // later write must not put it back, nor a mount step take it for done.
  fresh = {MakeMount("/dev/a", "/a", "ext4"), MakeMount("/dev/b", "/b", "ext4")};
  // Losing an fstab line is no change of the mounts either, yet the line's data is wiped from the
  // model, with passno going from 2 back to 0.
  EXPECT_FALSE(config.ReconcileMounts(fresh));
  EXPECT_FALSE(config.mounts[0].fstabEntry);
  EXPECT_EQ(config.mounts[0].fstabDevice, "");
  EXPECT_EQ(config.mounts[0].fstabOptions, "");
  EXPECT_EQ(config.mounts[0].passno, 0);
  EXPECT_FALSE(config.HasFstabEntry(MakeMount("LABEL=a", "/a", "ext4")));

  // Another type at the same place is a different mount; /b went away.
  fresh = {MakeMount("/dev/a", "/a", "xfs"), MakeMount("/dev/c", "/c", "ext4")};
  // Three differences at once: /a changes its type, /b leaves and /c arrives. The old ext4 record
  // is replaced and not kept beside the xfs one, so two records remain.
  EXPECT_TRUE(config.ReconcileMounts(fresh));
  ASSERT_EQ(config.mounts.size(), 2u);
  EXPECT_EQ(config.mounts[0].type, "xfs");
  EXPECT_EQ(config.mounts[1].mountPath, "/c");
  EXPECT_EQ(config.mounts[0].state, kNew);
}

// A match needs a record with fstabEntry set, the same mount point and a device equal to either
// the record's device or its fstabDevice. The type takes no part.
TEST_F(SysconfigFstab, FindsAnFstabEntryByDeviceAndMountPoint) {
  Mount known = MakeMount("LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4");
  known.fstabEntry = true;
  Mount noLine = MakeMount("/dev/sdb2", "/mnt/zorv/3.2", "ext4");
  config.mounts = {noLine, known};
  // The trailing slash of the mount point is ignored, and the empty type does no harm.
  EXPECT_TRUE(config.HasFstabEntry(MakeMount("LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1/", "")));
  EXPECT_FALSE(config.HasFstabEntry(MakeMount("/dev/sdb1", "/mnt/zorv/3.1", "ext4")));
  // Device and mount point both fit the first record, but that record has no fstab line.
  EXPECT_FALSE(config.HasFstabEntry(MakeMount("/dev/sdb2", "/mnt/zorv/3.2", "ext4")));
  EXPECT_FALSE(config.HasFstabEntry(MakeMount("", "", "")));

  // As read from the system: the mount table's device, the fstab line's text.
  Mount bind = MakeMount("/dev/sdb1", "/nfs3.1", "ext4");
  bind.fstabEntry = true;
  bind.fstabDevice = "/mnt/zorv/3.1";
  config.mounts = {bind};
  // Found through fstabDevice, and on the next line through device: an operation may know the bind
  // mount by its source directory or by the block device.
  EXPECT_TRUE(config.HasFstabEntry(MakeMount("/mnt/zorv/3.1", "/nfs3.1", "none")));
  EXPECT_TRUE(config.HasFstabEntry(MakeMount("/dev/sdb1", "/nfs3.1", "")));
  EXPECT_FALSE(config.HasFstabEntry(MakeMount("/mnt/zorv/3.1", "/nfs3.2", "none")));
}

// A rewrite runs create, then one addentry for each line, then rename. The lines go into
// /etc/fstab.nk, and only the last step puts that file in the place of /etc/fstab.
const Argv kFstabCreate{"scripts/networkstorage_nkfstab.sh", "create"};
const Argv kFstabRename{"scripts/networkstorage_nkfstab.sh", "rename", "/etc/fstab.nk",
                        "/etc/fstab"};

// Four records give two lines: a record is written when fstabEntry is set and its state is not
// kDeleted.
TEST_F(SysconfigFstab, RewritesTheLinesOfItsRecords) {
  // Set by hand because this test does no reading; without it WriteFstab refuses before it runs
  // anything.
  config.mountsRead = true;
  Mount root = MakeMount("/dev/vdc", "/", "ext4", "rw,relatime");
  root.fstabEntry = true;
  root.fstabDevice = "UUID=2d3c";
  root.fstabOptions = "errors=remount-ro";
  root.passno = 1;
  Mount wanted =
      MakeMount("LABEL=/mnt/zorv/3.2", "/mnt/zorv/3.2", "ext4", "relatime,errors=remount-ro");
  // With fstabDevice and fstabOptions empty, the line takes device and options instead. The root
  // record has both pairs, and there the fstab strings win.
  wanted.fstabEntry = true;  // built by an operation: no fstab strings yet
  Mount noLine = MakeMount("tmpfs", "/run", "tmpfs");
  Mount dropped = MakeMount("/dev/sdb1", "/mnt/zorv/3.1", "ext4");
  dropped.fstabEntry = true;
  dropped.state = kDeleted;
  host.Expect(kFstabCreate).Exits(0);
  // After the file name come device, mount point, type, options, dump and pass. The root line
  // carries the UUID, errors=remount-ro and pass 1, not /dev/vdc and rw,relatime.
  host.Expect({"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk", "UUID=2d3c", "/",
               "ext4", "errors=remount-ro", "0", "1"})
      .Exits(0);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk",
               "LABEL=/mnt/zorv/3.2", "/mnt/zorv/3.2", "ext4", "relatime,errors=remount-ro", "0",
               "0"})
      .Exits(0);
  host.Expect(kFstabRename).Exits(0);
  EXPECT_TRUE(config.WriteFstab({root, noLine, dropped, wanted}));
  // The golden file holds the whole list of runs, so an extra addentry or a changed order shows up
  // here.
  testing::ExpectGolden("sysconfig_write_fstab.txt", FormatRuns(host.Programs()));
  EXPECT_TRUE(host.Logged(0, "Created a temporary fstab.nk"));
  EXPECT_TRUE(host.Logged(25,
                          "Successfully added an entry to fstab for partition "
                          "LABEL=/mnt/zorv/3.2 "));
}

// No record to write is not a special case: create and rename still run, with no addentry between
// them.
TEST_F(SysconfigFstab, AnEmptyListStillReplacesTheFile) {
  config.mountsRead = true;
  host.Expect(kFstabCreate).Exits(0);
  host.Expect(kFstabRename).Exits(0);
  EXPECT_TRUE(config.WriteFstab({}));
  EXPECT_EQ(host.Programs(), (std::vector<Argv>{kFstabCreate, kFstabRename}));
}

TEST_F(SysconfigFstab, AScriptFailureWithoutOutputGivesTheReasonOfItsErrorOutput) {
  // Standard output is preferred for the reason, and error output is used when standard output is
  // empty. In the second case both are there, and "a warning" does not reach the log.
  struct Case {
    const char* out;
    const char* err;
    const char* logged;
  } cases[] = {
      {"",
       "run-module.sh: refused 'scripts/networkstorage_nkfstab.sh create': this run changes "
       "nothing\n",
       "Failed to execute scripts/networkstorage_nkfstab.sh create. Error: 1 - run-module.sh: "
       "refused 'scripts/networkstorage_nkfstab.sh create': this run changes nothing\n "},
      {"disk full\n", "a warning\n",
       "Failed to execute scripts/networkstorage_nkfstab.sh create. Error: 1 - disk full\n "},
  };
  config.mountsRead = true;
  for (const Case& c : cases) {
    // Clears the first case's log and runs, so that the second case is judged by its own message.
    host.ClearRecords();
    host.Expect(kFstabCreate).Prints(c.out).PrintsError(c.err).Exits(1);
    EXPECT_FALSE(config.WriteFstab({}));
    EXPECT_TRUE(host.Logged(50, c.logged)) << c.logged;
  }
}

TEST_F(SysconfigFstab, ARefreshSaysMountsWereUpdatedOnlyWhenTheyChanged) {
  // The script prints nothing and succeeds, which counts as a good reading of an empty listing;
  // the ten mounts come from the table.
  host.Expect(kFstabRead).Exits(0);
  EXPECT_TRUE(config.RefreshMounts());
  EXPECT_TRUE(host.Logged(25, "Mounts updated: 10 mounts now."));
  // Without this the first refresh's message would be counted again below.
  host.ClearRecords();
  host.Expect(kFstabRead).Exits(0);
  EXPECT_FALSE(config.RefreshMounts());
  EXPECT_EQ(host.CountLogged(25, "Mounts updated"), 0u);
}

// A failing addentry ends the rewrite before the rename, so /etc/fstab is not replaced by a file
// that lacks lines.
TEST_F(SysconfigFstab, StopsAtTheFirstFailingLine) {
  config.mountsRead = true;
  Mount a = MakeMount("/dev/a", "/a", "ext4");
  a.fstabEntry = true;
  Mount b = MakeMount("/dev/b", "/b", "ext4");
  b.fstabEntry = true;
  host.Expect(kFstabCreate).Exits(0);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk", "/dev/a", "/a",
               "ext4", "rw", "0", "0"})
      .Prints("disk full")
      .Exits(1);
  EXPECT_FALSE(config.WriteFstab({a, b}));
  EXPECT_EQ(host.Programs().size(), 2u);  // no second line, no rename
  // The message names the subcommand without its arguments. "disk full" was printed without a line
  // feed, so only the added blank follows it.
  EXPECT_TRUE(host.Logged(50,
                          "Failed to execute scripts/networkstorage_nkfstab.sh addentry. "
                          "Error: 1 - disk full "));
  EXPECT_TRUE(host.Logged(50, "Failed to add an entry to fstab for partition /dev/a "));

  host.ClearRecords();
  // When create fails there is no file to add to, and the run count stays at one.
  host.Expect(kFstabCreate).Exits(3);
  EXPECT_FALSE(config.WriteFstab({a}));
  EXPECT_EQ(host.Programs().size(), 1u);
}

TEST_F(SysconfigFstab, RefusesToWriteWithoutAGoodReadingOrWithAHostileValue) {
  Mount m = MakeMount("/dev/a", "/a", "ext4");
  m.fstabEntry = true;
  EXPECT_FALSE(config.WriteFstab({m}));
  EXPECT_TRUE(host.Logged(50, "Refusing to rewrite /etc/fstab"));

  config.mountsRead = true;
  Mount hostile = m;
  // In an fstab this value would end its own line at "defaults 0 0" and start a second line that
  // mounts another device on "/".
  hostile.fstabOptions = "defaults 0 0\n/dev/evil / ext4";
  // The good record comes first, yet it is not written: the records are checked before create
  // runs, so a refusal leaves no half-built file.
  EXPECT_FALSE(config.WriteFstab({m, hostile}));
  EXPECT_TRUE(host.Logged(50,
                          "Refused fstab options \"defaults 0 0\\n/dev/evil / ext4\" of "
                          "'/a': it holds a line feed"));
  Mount deleted = hostile;
  deleted.state = kDeleted;  // not written, so not checked
  host.Expect(kFstabCreate).Exits(0);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk", "/dev/a", "/a",
               "ext4", "rw", "0", "0"})
      .Exits(0);
  host.Expect(kFstabRename).Exits(0);
  EXPECT_TRUE(config.WriteFstab({deleted, m}));
  // Create, addentry and rename. The records were not cleared since the start of the test, so the
  // two refused writes are counted too and add nothing.
  EXPECT_EQ(host.Programs().size(), 3u);  // the refusals ran nothing
}

// The module and the real fstab script on a system root of the test's own:
// what the module reads of each form of line, and what a rewrite keeps.
class FstabRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = boost::filesystem;
    // unique_path replaces each % with a random hexadecimal digit, so test runs at the same time
    // do not share a root.
    root = (fs::temp_directory_path() / fs::unique_path("nk-fstab-%%%%-%%%%-%%%%")).string();
    for (const char* directory : {"/etc", "/proc", "/run"})
      fs::create_directories(root + directory);
    SetSystemRootForTests(root);
    // The host runs the real script on this root, so these tests check file contents instead of
    // declaring each run.
    host.AnswerWith(testing::RealScripts(root, {"networkstorage_nkfstab.sh"}));
  }
  void TearDown() override {
    SetSystemRootForTests("");
    boost::system::error_code error;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail a test that passed.
    boost::filesystem::remove_all(root, error);
  }
  void Write(const std::string& path, const std::string& text) {
    // Binary mode keeps \r\n and a missing last line feed as given. The stream is a temporary, so
    // the file is flushed and closed before the function returns.
    std::ofstream(root + path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Fstab() { return testing::ReadFile(root + "/etc/fstab"); }

  std::string root;
  TestHost host;
};

// Holds what a rewrite could easily disturb: comments, uneven blanks between columns, a swap line
// whose mount point is "none", a CD-ROM line that is not mounted and an empty last line.
const char kDebianFstab[] =
    "# /etc/fstab: static file system information.\n"
    "#\n"
    "# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
    "UUID=0d6f2a5e-1c1b-4f3e-9a57-3f4c2f1d9b21 /               ext4    errors=remount-ro 0  1\n"
    "UUID=7c1e9d3a-55aa-4b7e-8e0f-5b8f3c7d2e10 none            swap    sw              0  0\n"
    "/dev/sr0        /media/cdrom0   udf,iso9660 user,noauto     0       0\n"
    "\n";

// The record a mount of the module's builds for the line of a volume.
Mount ModuleLine(const std::string& mountPath) {
  Mount wanted;
  // For /mnt/zorv/9.1 the device becomes LABEL=/mnt/zorv/9.1. fstabDevice stays empty, so the
  // written line takes its name from device.
  wanted.device = "LABEL=" + mountPath;
  wanted.mountPath = mountPath;
  wanted.type = "ext4";
  wanted.options = wanted.fstabOptions = "relatime,errors=remount-ro,nofail";
  wanted.fstabEntry = true;
  return wanted;
}

TEST_F(FstabRoundTrip, AnUnchangedModelRewritesEveryFormOfLineByteForByte) {
  struct Case {
    const char* name;
    const char* lines;   // after the Debian lines
    const char* mounts;  // the kernel's table, after the root filesystem
  } cases[] = {
      {"the module's volume and bind lines",
       "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0\n"
       "/mnt/zorv/3.1 /nfs3.1 none bind,nofail 0 0\n",
       "/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n/dev/sdb1 /nfs3.1 ext4 rw,relatime 0 0\n"},
      {"blanks escaped in the device and the mount point",
       "LABEL=cam\\040archive /mnt/zorv/cam\\040archive ext4 relatime,nofail 0 2\n",
       "/dev/sdb1 /mnt/zorv/cam\\040archive ext4 rw,relatime 0 0\n"},
      {"a tab and a backslash escaped", "/dev/sdb1 /mnt/zorv/a\\011b ext4 user_xattr\\134x 0 0\n",
       "/dev/sdb1 /mnt/zorv/a\\011b ext4 rw 0 0\n"},
      {"three fields", "/dev/sdb2 /mnt/zorv/3.2 ext4\n", "/dev/sdb2 /mnt/zorv/3.2 ext4 rw 0 0\n"},
      {"four and five fields, tabs between them",
       "PARTUUID=5e1a-01\t/mnt/zorv/3.3\text4\tdefaults\n/dev/sdd1 /mnt/zorv/3.4 ext4 defaults 1\n",
       "/dev/sdc1 /mnt/zorv/3.3 ext4 rw 0 0\n/dev/sdd1 /mnt/zorv/3.4 ext4 rw 0 0\n"},
      {"seven fields", "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0 # archive\n",
       "/dev/sdb1 /mnt/zorv/3.1 ext4 rw 0 0\n"},
      {"escapes the module does not read",
       "/dev/sdb3 /mnt/zorv/a\\041b ext4 defaults 0 0\n/dev/sdb4 /mnt/zorv/c\\\\d ext4 defaults 0 "
       "0\n"
       "/dev/sdb5 /mnt/zorv/e\\012f ext4 defaults 0 0\n",
       "/dev/sdb3 /mnt/zorv/a!b ext4 rw 0 0\n/dev/sdb4 /mnt/zorv/c\\134d ext4 rw 0 0\n"
       "/dev/sdb5 /mnt/zorv/e\\012f ext4 rw 0 0\n"},
      {"a carriage return", "/dev/sdb6 /mnt/zorv/3.6 ext4 defaults 0 0\r\n",
       "/dev/sdb6 /mnt/zorv/3.6 ext4 rw 0 0\n"},
      {"nested mounts",
       "/dev/vdd1 /srv ext4 defaults 0 2\n/dev/vde1 /srv/archive ext4 defaults,nofail 0 2\n"
       "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime 0 0\n"
       "/dev/sdc1 /mnt/zorv/3.1/cams ext4 defaults 0 0\n",
       "/dev/vdd1 /srv ext4 rw 0 0\n/dev/vde1 /srv/archive ext4 rw 0 0\n"
       "/dev/sdb1 /mnt/zorv/3.1 ext4 rw 0 0\n/dev/sdc1 /mnt/zorv/3.1/cams ext4 rw 0 0\n"},
      {"duplicate mount points",
       "/dev/sdb5 /mnt/zorv/3.5 ext4 defaults 0 0\nLABEL=/mnt/zorv/3.5 /mnt/zorv/3.5 ext4 "
       "relatime 0 0\nLABEL=backup-a /media/backup ext4 noauto 0 0\n"
       "LABEL=backup-b /media/backup ext4 noauto 0 0\n",
       "/dev/sdb5 /mnt/zorv/3.5 ext4 rw 0 0\n"},
      {"comments and blank lines among them",
       "# storage module volumes\n\nLABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime 0 0\n"
       "  # /dev/sdb2 /mnt/zorv/3.2 ext4 defaults 0 0\n\t\n",
       "/dev/sdb1 /mnt/zorv/3.1 ext4 rw 0 0\n"},
      {"no final line feed", "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime 0 0",
       "/dev/sdb1 /mnt/zorv/3.1 ext4 rw 0 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = std::string(kDebianFstab) + c.lines;
    Write("/etc/fstab", original);
    Write("/proc/mounts", std::string("/dev/vdc / ext4 rw,relatime 0 0\n") + c.mounts);
    // A new object for each case, since the mounts of the last case would otherwise still be in
    // the model.
    CSystemConfig config;
    config.RefreshMounts();
    ASSERT_TRUE(config.mountsRead);
    ASSERT_TRUE(config.WriteFstab(config.mounts));
    // The comparison is by bytes, so the odd spacing, the escapes the module does not read and the
    // carriage return all have to come through.
    EXPECT_EQ(Fstab(), original);

    // A line the module adds is appended; nothing else changes.
    std::vector<Mount> mounts = config.mounts;
    // This record is not mounted and has no line yet. The second write works on the file the first
    // one left, which the check above has just shown to equal the original.
    mounts.push_back(ModuleLine("/mnt/zorv/9.1"));
    ASSERT_TRUE(config.WriteFstab(mounts));
    // One case ends without a line feed. It has to gain one before the new line is appended, or
    // the two lines would run together.
    std::string terminated = original.back() == '\n' ? original : original + "\n";
    EXPECT_EQ(Fstab(), terminated +
                           "LABEL=/mnt/zorv/9.1 /mnt/zorv/9.1 ext4 "
                           "relatime,errors=remount-ro,nofail 0 0\n");
  }
  // This fixture's TearDown does not look at Unexpected(), so each of its tests does so itself.
  EXPECT_TRUE(host.Unexpected().empty());
}

// The fields reach the model decoded, as the mount table's do, and go back
// to fstab escaped once.
TEST_F(FstabRoundTrip, EscapedFieldsAreReadDecodedAndWrittenBackOnce) {
  // In the file this is the four characters \040, octal for 32, the blank.
  Write("/etc/fstab", "LABEL=cam\\040archive /mnt/zorv/cam\\040archive ext4 relatime 0 2\n");
  Write("/proc/mounts", "/dev/sdb1 /mnt/zorv/cam\\040archive ext4 rw 0 0\n");
  CSystemConfig config;
  config.RefreshMounts();
  ASSERT_EQ(config.mounts.size(), 1u);
  EXPECT_EQ(config.mounts[0].mountPath, "/mnt/zorv/cam archive");
  EXPECT_TRUE(config.mounts[0].fstabEntry);
  EXPECT_EQ(config.mounts[0].fstabDevice, "LABEL=cam archive");
  EXPECT_TRUE(config.HasFstabEntry(config.mounts[0]));
  Mount byLabel = config.mounts[0];
  // The model's device is /dev/sdb1; this lookup goes through fstabDevice, and has to give the
  // label with a real blank.
  byLabel.device = "LABEL=cam archive";
  EXPECT_TRUE(config.HasFstabEntry(byLabel));

  // Another option: the line is written anew, its fields escaped once.
  std::vector<Mount> mounts = config.mounts;
  mounts[0].fstabOptions = "relatime,nofail";
  ASSERT_TRUE(config.WriteFstab(mounts));
  // Escaping twice would turn the backslash itself into \134 and give cam\134040archive. The pass
  // number 2, read from the old line, comes back too.
  EXPECT_EQ(Fstab(), "LABEL=cam\\040archive /mnt/zorv/cam\\040archive ext4 relatime,nofail 0 2\n");
  EXPECT_TRUE(host.Unexpected().empty());
}

// An fstab saved with CRLF line ends: a line that differs from one of the
// module's only by its carriage return is the module's line. It is read as
// such (a republish adds no second line for its mount point) and a withdrawal
// removes it; a foreign CRLF line stays byte for byte.
TEST_F(FstabRoundTrip, TheModulesLineWithACarriageReturnIsTheModulesLine) {
  const std::string own =
      "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0\r\n";
  const std::string foreign = "/dev/sr1 /media/cdrom1 udf,iso9660 user,noauto 0 0\r\n";
  Write("/etc/fstab", kDebianFstab + own + foreign);
  Write("/proc/mounts", "/dev/vdc / ext4 rw,relatime 0 0\n/dev/sdb1 /mnt/zorv/3.1 ext4 rw 0 0\n");
  CSystemConfig config;
  config.RefreshMounts();
  ASSERT_TRUE(config.mountsRead);

  Mount wanted = ModuleLine("/mnt/zorv/3.1");
  EXPECT_TRUE(config.HasFstabEntry(wanted));
  // A republish that writes its line anyway leaves one line for the mount point.
  std::vector<Mount> mounts = config.mounts;
  // Now two records name /mnt/zorv/3.1, the one read and the one built. The file must still hold
  // one line for it, and that line keeps its carriage return.
  mounts.push_back(wanted);
  ASSERT_TRUE(config.WriteFstab(mounts));
  EXPECT_EQ(Fstab(), kDebianFstab + own + foreign);
  std::string verify;
  // findmnt is asked as an independent judge, with its error output joined to the rest. If it is
  // not installed, the shell's message lands in verify, "0 parse errors" is not found and the test
  // fails.
  if (FILE* findmnt =
          popen(("findmnt --verify --tab-file " + root + "/etc/fstab 2>&1").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, findmnt) != nullptr) verify += buffer;
    pclose(findmnt);
  }
  EXPECT_NE(verify.find("0 parse errors"), std::string::npos) << verify;
  EXPECT_EQ(verify.find("more than once"), std::string::npos) << verify;

  config.RefreshMounts();
  mounts = config.mounts;
  for (Mount& mount : mounts) {
    // The record stays in the list and is only marked. WriteFstab leaves out the line of a
    // kDeleted record, here including its carriage return.
    if (mount.mountPath == "/mnt/zorv/3.1") mount.state = kDeleted;
  }
  ASSERT_TRUE(config.WriteFstab(mounts));
  EXPECT_EQ(Fstab(), kDebianFstab + foreign);
  EXPECT_TRUE(host.Unexpected().empty());
}

}  // namespace
}  // namespace nk
