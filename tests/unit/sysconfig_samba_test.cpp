// smb.conf through the Samba script: reading, rewriting with its comments,
// one property, merging and the clean-up of unmounted shares.
#include <gtest/gtest.h>

#include "ipc/client.h"
#include "sysconfig/system_config.h"
#include "tests/support/golden.h"
#include "tests/support/test_host.h"
#include "tests/unit/sysconfig_support.h"

namespace nk {
namespace {

using sysconfigtest::ExpectOwnerChange;
using sysconfigtest::Fixture;
using sysconfigtest::Section;
using testing::Argv;
using testing::FormatRuns;
using testing::TestHost;

// These constants are whole argument vectors: the host matches a run by the script and its
// operands, so a changed path or an extra word makes a run that no expectation covers.
const Argv kReadConfig{"scripts/nksmb.sh", "readconfig"};
const Argv kReadComments{"scripts/nksmb.sh", "readcomments"};
const Argv kCreate{"scripts/nksmb.sh", "create"};
// A rewrite ends with two renames. The live file first moves to smb.conf.bak, then the finished
// smb.conf.nk takes the live name; in the other order the backup would hold the new text instead
// of the old one.
const Argv kBackup{"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"};
const Argv kInstall{"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"};

// Fixture for the tests that run the real model against scripted programs. A test states the runs
// it allows, calls one operation on the model, and then looks at the return value, the log and the
// recorded runs.
class SysconfigSamba : public ::testing::Test {
 protected:
  // A run that no expectation covers fails the test here, so a test needs no assertion of its own
  // against stray script calls.
  void TearDown() override { EXPECT_TRUE(host.Unexpected().empty()); }

  // The model as a snapshot of the fixture leaves it.
  void ReadFixture() {
    host.Expect(kReadConfig).Prints(Fixture("smb-readconfig.txt")).Exits(0);
    std::vector<IniSection> fresh;
    // A fatal assertion in a helper returns from the helper only; the calling test goes on, then
    // with an empty model.
    ASSERT_TRUE(config.GetSambaConfig(fresh));
    // Reading fills only the list it is given. The model takes the sections over in this second
    // step, so both calls are needed before a test can use config.sambaSections.
    config.ReconcileSambaSections(fresh);
    config.SetOwner("admin", 1000, 1000);
    // Drops the readconfig run from the records, so that host.Programs() later shows just the runs
    // of the operation under test. Tests that expect it to be empty depend on this.
    host.ClearRecords();
  }

  // Every script call of a rewrite succeeds.
  void ExpectRewrite() {
    // Call this after the model has its final sections, because the expectations below are built
    // from config.sambaSections as it stands now. They allow runs rather than demand them: a test
    // may leave a section out and still use this helper.
    ExpectOwnerChange(host, "/etc/samba/smb.conf", true);
    ExpectOwnerChange(host, "/etc/samba/smb.conf.nk", false);
    ExpectOwnerChange(host, "/etc/samba/smb.conf.bak", false);
    host.Expect(kReadComments).Prints(Fixture("smb-readcomments.txt")).Exits(0);
    host.Expect(kCreate).Exits(0);
    for (const IniSection& s : config.sambaSections) {
      host.Expect({"scripts/nksmb.sh", "addsection", s.name}).Always().Exits(0);
      for (const auto& e : s.entries) {
        // Always() lets one expectation answer repeated runs, since the same key and value can be
        // written in more than one share.
        host.Expect({"scripts/nksmb.sh", "addentry", e.first, e.second}).Always().Exits(0);
      }
    }
    // The defaults are written only when the second argument of WriteSambaConfig is true. They are
    // allowed here in either case, so one helper serves both kinds of write.
    for (const auto& e : config.sambaDefaults) {
      host.Expect({"scripts/nksmb.sh", "addentry", e.first, e.second}).Always().Exits(0);
    }
    // These texts have to stay in step with smb-readcomments.txt: a comment from there that is
    // missing here would be an unexpected run.
    for (const char* comment :
         {"# Samba configuration of this server", "# edited by the storage module",
          ";   interfaces = 127.0.0.0/8 eth0", "# the Debian defaults follow"}) {
      host.Expect({"scripts/nksmb.sh", "addcomment", comment}).Always().Exits(0);
    }
    host.Expect(kBackup).Exits(0);
    host.Expect(kInstall).Exits(0);
  }

  TestHost host;
  CSystemConfig config;
};

TEST_F(SysconfigSamba, ReadsTheConfigurationThroughTheScript) {
  // The output arrives in small pieces, so a line can be split between two of them; the parsed
  // sections must come out the same.
  host.Expect(kReadConfig).Prints(Fixture("smb-readconfig.txt")).InPieces(7).Exits(0);
  std::vector<IniSection> sections;
  EXPECT_TRUE(config.GetSambaConfig(sections));
  EXPECT_TRUE(config.sambaRead);
  // Other tests address the sections of this fixture by position: 2 is printers, 3 is disk3.1 and
  // 4 is disk3.2. A section added in front of them shifts those indexes.
  ASSERT_EQ(sections.size(), 6u);
  EXPECT_EQ(sections[4].name, "disk3.2");
  EXPECT_EQ(sections[4].entries[0].second, "/mnt/zorv/3.2/");
  EXPECT_EQ(host.Runs().at(0).mode, ipc::ExecutionMode(ipc::kRunTool));
}

// A site's smb.conf as the script reads it: sections and parameters named in
// other cases and spacings, [global] and [disk3.1] in two parts each.
TEST_F(SysconfigSamba, ASitesFileReadsUnderTheModulesNames) {
  host.Expect(kReadConfig).Prints(Fixture("smb-readconfig-site.txt")).Exits(0);
  std::vector<IniSection> fresh;
  ASSERT_TRUE(config.GetSambaConfig(fresh));
  EXPECT_TRUE(config.ReconcileSambaSections(fresh));
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The entries are compared as ordered vectors, so a key that stays double after the two parts of
  // a section are joined fails, and so does a key in another place.
  struct Expected {
    const char* name;
    Entries entries;
  } expected[] = {
      {"global",
       {{"workgroup", "CAMS"}, {"server string", "archive of the cameras"}, {"log level", "1"}}},
      {"homes", {{"comment", "Home Directories"}, {"browseable", "no"}}},
      {"disk3.1", {{"path", "/mnt/zorv/3.1"}, {"valid users", "admin"}, {"oplocks", "no"}}},
      {"disk3.2",
       {{"path", "/mnt/zorv/3.2"},
        {"valid users", "admin"},
        {"oplocks", "no"},
        {"level2 oplocks", "no"}}},
      {"cams", {{"path", "/mnt/zorv/3.2"}, {"comment", "cameras"}}},
  };
  // The size has to be fatal: the loop below indexes the model by the positions of the expected
  // table and would run past the end of a shorter list.
  ASSERT_EQ(config.sambaSections.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(config.sambaSections[i].name, expected[i].name);
    EXPECT_EQ(config.sambaSections[i].entries, expected[i].entries) << expected[i].name;
  }

  // The same reading again changes nothing, and the module's own share is
  // found by its name: the oplocks of [DISK3.1] change on its own entry.
  fresh.clear();
  host.Expect(kReadConfig).Prints(Fixture("smb-readconfig-site.txt")).Exits(0);
  ASSERT_TRUE(config.GetSambaConfig(fresh));
  // False means that no section came or went. Names that were not folded the same way on both
  // readings would show up here as one section gone and another new.
  EXPECT_FALSE(config.ReconcileSambaSections(fresh));
  config.SetOwner("admin", 1000, 1000);
  host.ClearRecords();
  std::vector<IniSection> written = config.sambaSections;
  // Section 2 is disk3.1 and its entry 2 is oplocks, so this copy is the model as it should be
  // after the update. The expected runs below are built from it, before the model itself changes.
  written[2].entries[2].second = "yes";
  ExpectOwnerChange(host, "/etc/samba/smb.conf", false);
  ExpectOwnerChange(host, "/etc/samba/smb.conf.nk", false);
  ExpectOwnerChange(host, "/etc/samba/smb.conf.bak", false);
  host.Expect(kReadComments).Exits(0);
  host.Expect(kCreate).Exits(0);
  for (const IniSection& section : written) {
    host.Expect({"scripts/nksmb.sh", "addsection", section.name}).Exits(0);
    for (const auto& e : section.entries) {
      // Without Always() each run is registered as often as it should be written; the path
      // /mnt/zorv/3.2, for example, is registered once for disk3.2 and once for cams.
      host.Expect({"scripts/nksmb.sh", "addentry", e.first, e.second}).Exits(0);
    }
  }
  host.Expect(kBackup).Exits(0);
  host.Expect(kInstall).Exits(0);
  EXPECT_TRUE(config.UpdateSambaProperty("disk3.1", "oplocks", "yes"));
  EXPECT_EQ(config.sambaSections[2].entries, written[2].entries) << "no second oplocks entry";
}

TEST_F(SysconfigSamba, AFailedReadingLeavesTheListAlone) {
  host.Expect(kReadConfig).Prints("no such file").Exits(1);
  // The list starts with an entry of its own, so that both clearing it and appending to it on a
  // failed reading would be noticed.
  std::vector<IniSection> sections{Section("kept", {})};
  EXPECT_FALSE(config.GetSambaConfig(sections));
  EXPECT_FALSE(config.sambaRead);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_TRUE(host.Logged(50,
                          "Failed to execute scripts/nksmb.sh readconfig. Error: 1 - no such "
                          "file "));

  // A script that cannot be started is logged with the start error alone, while one that ran and
  // failed is logged with its exit code and its output.
  host.Expect(kReadConfig).FailsToStart(13);
  EXPECT_FALSE(config.GetSambaConfig(sections));
  EXPECT_TRUE(host.Logged(50, "Failed to execute scripts/nksmb.sh readconfig. Error code: 13"));

  // A text the INI reader rejects reaches the caller and counts as failed.
  config.sambaRead = true;
  // The key a occurs twice in one section, which the reader refuses by throwing. As sambaRead was
  // set to true just before, the check below proves that a failed reading withdraws an earlier
  // good one.
  host.Expect(kReadConfig).Prints("[global]\na = 1\na = 2\n").Exits(0);
  EXPECT_ANY_THROW(config.GetSambaConfig(sections));
  EXPECT_FALSE(config.sambaRead);
  EXPECT_EQ(sections.size(), 1u);
}

TEST_F(SysconfigSamba, RewritesSectionsWithTheCommentsAtTheirLines) {
  ReadFixture();
  ExpectRewrite();
  EXPECT_TRUE(config.WriteSambaConfig(config.sambaSections, false));
  // The golden file holds the whole sequence of runs. It catches a comment written at the wrong
  // place, which the expectations of ExpectRewrite would let through.
  testing::ExpectGolden("sysconfig_write_smb_conf.txt", FormatRuns(host.Programs()));
  EXPECT_TRUE(host.Logged(0, "Created a temporary smb.conf.nk"));
}

TEST_F(SysconfigSamba, WritesTheDefaultsIntoTheGlobalSection) {
  ReadFixture();
  ExpectRewrite();
  std::vector<IniSection> sections = config.sambaSections;
  // The mark is set on a copy: WriteSambaConfig writes the list it is given and leaves out
  // sections marked as deleted, while the model keeps its printers section.
  sections[2].state = kDeleted;  // printers
  EXPECT_TRUE(config.WriteSambaConfig(sections, true));
  std::string runs = FormatRuns(host.Programs());
  testing::ExpectGolden("sysconfig_write_smb_conf_defaults.txt", runs);
  EXPECT_EQ(runs.find("[addsection] [printers]"), std::string::npos);
  // Looks for two runs in direct succession, workgroup followed by log file, which is how the
  // section's own entries would appear.
  EXPECT_EQ(runs.find("[workgroup] [WORKGROUP]\n[scripts/nksmb.sh] [addentry] [log file]"),
            std::string::npos);  // the section's own entries are not written
  EXPECT_EQ(config.sambaDefaults.size(), 17u);
}

// Every script call goes through the one virtual operation.
class CRecordingConfig : public CSystemConfig {
 public:
  // Records each call as the script word followed by its arguments, joined by spaces, and answers
  // without starting a program. Comment lines are handed over before the result is decided, so a
  // failing readcomments has delivered its lines by then.
  bool RunSmbScript(int op, const std::vector<std::string>& args,
                    const ScriptLineHandler& lineHandler) override {
    std::string call = SmbScriptWord(op);
    for (const std::string& a : args) call += " " + a;
    calls.push_back(call);
    if (op == kSmbReadComments) {
      for (const std::string& line : commentLines) {
        // A handler that returns false wants no more lines; this ends the delivery but does not
        // make the call fail.
        if (!lineHandler(line)) break;
      }
    }
    // The text must match a whole recorded call, such as "addentry x 1". An empty failOn lets
    // every call succeed.
    return failOn.empty() || call != failOn;
  }
  std::vector<std::string> commentLines;
  std::vector<std::string> calls;
  std::string failOn;
};

TEST(SysconfigSambaComments, CommentsFillTheLinesTheyHad) {
  TestHost host;
  CRecordingConfig config;
  config.sambaRead = true;
  for (const char* path :
       {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"}) {
    // The ownership step runs its own script and does not pass through RunSmbScript, so it still
    // needs the host. Exit code 1 stands for a file that is not found; that is logged, but the
    // write goes on.
    host.Expect({"scripts/nkstat.sh", path}).Exits(1);
  }
  // Old file: 1 #a, 2 [s], 3 #b, 4 x = 1, 5 #c, 6 #d, 7 y = 2, 8 #e; then a
  // comment past the end, a duplicate number, and a line that ends the list.
  config.commentLines = {"1:#a",   "3:#b",    "5:#c", "6:#d",    "8:#e",
                         "3:#dup", "40:#far", "junk", "9:#never"};
  EXPECT_TRUE(config.WriteSambaConfig({Section("s", {{"x", "1"}, {"y", "2"}})}, false));
  EXPECT_EQ(config.calls,
            (std::vector<std::string>{"readcomments", "create", "addcomment #a", "addsection s",
                                      "addcomment #b", "addentry x 1", "addcomment #c",
                                      "addcomment #d", "addentry y 2", "addcomment #e",
                                      "rename /etc/samba/smb.conf /etc/samba/smb.conf.bak",
                                      "rename /etc/samba/smb.conf.nk /etc/samba/smb.conf"}));
  EXPECT_TRUE(host.Logged(25, "ChangeOwner: file '/etc/samba/smb.conf' is not found."));
}

TEST(SysconfigSambaComments, FailuresKeepTheLiveFile) {
  struct Case {
    const char* failOn;
    // With "addentry x 1" failing, y is skipped but the header of b is still tried, and the write
    // returns false although that header succeeded. For "create" and "readcomments" the list is
    // empty because nothing may follow them.
    std::vector<std::string> lastCalls;  // the calls after "create"
  } cases[] = {
      // A failed section header ends the write at once.
      {"addsection b", {"addsection a", "addentry x 1", "addentry y 2", "addsection b"}},
      // A failed entry ends its section; the next flush then fails.
      {"addentry x 1", {"addsection a", "addentry x 1", "addsection b"}},
      {"addcomment #c", {"addcomment #c"}},
      {"create", {}},
      {"readcomments", {}},
  };
  for (const Case& c : cases) {
    // A new host and a new model for each case, so neither expectations nor recorded calls carry
    // over.
    TestHost host;
    host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf"}).Exits(1);
    host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.nk"}).Exits(1);
    host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.bak"}).Exits(1);
    CRecordingConfig config;
    config.sambaRead = true;
    config.failOn = c.failOn;
    // Only this case has a comment. Its number 1 puts it before the first header, so its failure
    // stops the write before any section; in the other cases it would add a call to the expected
    // lists.
    if (std::string(c.failOn) == "addcomment #c") config.commentLines = {"1:#c"};
    EXPECT_FALSE(config.WriteSambaConfig(
        {Section("a", {{"x", "1"}, {"y", "2"}}), Section("b", {{"z", "3"}})}, false))
        << c.failOn;
    std::vector<std::string> after;
    bool created = false;
    for (const std::string& call : config.calls) {
      // No rename may happen after any failure: the backup would take the live file away, and the
      // install would put a half-written one in its place.
      EXPECT_EQ(call.find("rename"), std::string::npos) << c.failOn;
      // The call is stored before the flag is set, so "create" itself stays out of the list.
      if (created) after.push_back(call);
      if (call == "create") created = true;
    }
    EXPECT_EQ(after, c.lastCalls) << c.failOn;
  }
}

TEST_F(SysconfigSamba, RefusesToWriteWithoutAGoodReading) {
  // Nothing has been read in this test, so sambaRead is still false. Writing from a model that was
  // never filled would lose whatever the live file holds.
  EXPECT_FALSE(config.WriteSambaConfig({Section("global", {})}, true));
  EXPECT_TRUE(host.Logged(50, "Refusing to rewrite /etc/samba/smb.conf"));
  EXPECT_TRUE(host.Programs().empty());
}

TEST_F(SysconfigSamba, RefusesValuesThatWouldChangeTheFile) {
  // Set by hand, so that the refusals below come from the values and not from a missing reading.
  config.sambaRead = true;
  // Each value would change how the file is read back: a line break starts a new line, an equals
  // sign in a key moves the split between name and value, a final backslash joins the next line,
  // and a bracket disturbs the header. The message is a part of the logged text, where line breaks
  // appear escaped.
  struct Case {
    IniSection section;
    const char* message;
  } cases[] = {
      {Section("disk3.1", {{"path", "/mnt/zorv/3.1\n[evil]\npath = /"}}),
       "Refused smb.conf value \"/mnt/zorv/3.1\\n[evil]\\npath = /\" of 'disk3.1/path'"},
      {Section("disk3.1", {{"path", "/x\r"}}), "it holds a carriage return"},
      {Section("disk3.1", {{"valid users = root\n", "x"}}), "Refused smb.conf key"},
      {Section("disk3.1", {{"valid users = root", "x"}}), "it holds \"=\""},
      {Section("disk3.1", {{"path", "/mnt/zorv/3.1\\"}}), "it holds a final backslash"},
      {Section("disk]3.1", {{"path", "/"}}), "Refused smb.conf section name"},
      {Section("[disk3.1", {}), "it holds a bracket"},
  };
  for (const Case& c : cases) {
    host.ClearRecords();
    EXPECT_FALSE(config.WriteSambaConfig({Section("global", {}), c.section}, false)) << c.message;
    EXPECT_TRUE(host.Logged(50, c.message)) << c.message;
    // A valid global section stands before the bad one, yet no program has run: the whole list is
    // checked before the first script call.
    EXPECT_TRUE(host.Programs().empty()) << c.message;
  }
  // The global section's own entries are not written with the defaults.
  host.ClearRecords();
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf"}).Exits(1);
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.nk"}).Exits(1);
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.bak"}).Exits(1);
  // The write gets past the value check and fails here instead. The return value is false either
  // way, so only the missing "Refused" message tells the two cases apart.
  host.Expect(kReadComments).Exits(1);
  EXPECT_FALSE(config.WriteSambaConfig({Section("global", {{"a\nb", "c"}})}, true));
  EXPECT_FALSE(host.Logged(50, "Refused"));
}

TEST_F(SysconfigSamba, UpdatesOneProperty) {
  ReadFixture();
  // Gives disk3.1 a second oplocks entry with another value. The update has to set both, because a
  // leftover "maybe" further down would contradict the new value.
  config.sambaSections[3].entries.emplace_back("oplocks", "maybe");
  ExpectRewrite();
  // ExpectRewrite took its pairs from the model before the update, so the new values are allowed
  // separately; the second pair is for the update further down.
  host.Expect({"scripts/nksmb.sh", "addentry", "oplocks", "no"}).Always().Exits(0);
  host.Expect({"scripts/nksmb.sh", "addentry", "level2 oplocks", "no"}).Always().Exits(0);
  EXPECT_TRUE(config.UpdateSambaProperty("disk3.1", "oplocks", "no"));
  EXPECT_EQ(config.sambaSections[3].entries,
            (std::vector<std::pair<std::string, std::string>>{{"path", "/mnt/zorv/3.1"},
                                                              {"valid users", "admin"},
                                                              {"oplocks", "no"},
                                                              {"oplocks", "no"}}));
  EXPECT_TRUE(host.Logged(25, "property oplocks = no updated successfully for share disk3.1"));

  host.ClearRecords();
  // Runs registered without Always(), such as create and the two renames, need a new expectation
  // for the second rewrite.
  ExpectRewrite();
  // The share has no such key yet, so the pair is appended behind its existing entries instead of
  // replacing one.
  EXPECT_TRUE(config.UpdateSambaProperty("disk3.1", "level2 oplocks", "no"));
  EXPECT_EQ(config.sambaSections[3].entries.back(),
            (std::pair<std::string, std::string>("level2 oplocks", "no")));
}

TEST_F(SysconfigSamba, UpdateFailures) {
  ReadFixture();
  // The lookup compares names exactly. Reading turns the module's shares into their lower-case
  // names, so a caller has to use that form.
  EXPECT_FALSE(config.UpdateSambaProperty("Disk3.1", "oplocks", "no"));
  EXPECT_TRUE(host.Logged(50, "samba share 'Disk3.1' not found"));

  std::vector<IniSection> before = config.sambaSections;
  EXPECT_FALSE(config.UpdateSambaProperty("disk3.1", "oplocks", "no\n[evil]"));
  EXPECT_TRUE(host.Logged(50, "Refused smb.conf value"));
  EXPECT_TRUE(host.Logged(25,
                          "error updating samba property oplocks = no\\n[evil] for share "
                          "disk3.1"));
  // A refused value must not stay in the model, or the next rewrite would be refused because of it
  // as well.
  EXPECT_EQ(config.sambaSections[3].entries, before[3].entries);
  EXPECT_TRUE(host.Programs().empty());
}

TEST_F(SysconfigSamba, ReconcilesSectionsByName) {
  // Both sections carry kNew, and the model is empty, so they are added and keep that state.
  std::vector<IniSection> fresh{Section("global", {{"a", "1"}}, kNew),
                                Section("disk3.1", {{"path", "/x"}}, kNew)};
  EXPECT_TRUE(config.ReconcileSambaSections(fresh));
  ASSERT_EQ(config.sambaSections.size(), 2u);
  EXPECT_EQ(config.sambaSections[0].state, kNew);

  // Changed entries alone are no change, but they are taken over.
  fresh = {Section("disk3.1", {{"path", "/y"}}, kNew), Section("global", {{"a", "2"}}, kNew)};
  // The fresh list comes in the opposite order, so matching by position would mix up the two
  // sections. A section found again also goes from kNew to kUnchanged.
  EXPECT_FALSE(config.ReconcileSambaSections(fresh));
  EXPECT_EQ(config.sambaSections[0].entries[0].second, "2");
  EXPECT_EQ(config.sambaSections[1].entries[0].second, "/y");
  EXPECT_EQ(config.sambaSections[1].state, kUnchanged);
  EXPECT_EQ(config.sambaSections[0].name, "global");  // the model keeps its order

  // One gone, one new; a Deleted mark is matched again.
  config.sambaSections[0].state = kDeleted;
  fresh = {Section("global", {}, kNew), Section("disk4.1", {}, kNew)};
  // True because disk3.1 is missing from the fresh list and disk4.1 was not in the model. The
  // deleted mark on global is lifted, since the file still has that section.
  EXPECT_TRUE(config.ReconcileSambaSections(fresh));
  ASSERT_EQ(config.sambaSections.size(), 2u);
  EXPECT_EQ(config.sambaSections[0].name, "global");
  EXPECT_EQ(config.sambaSections[0].state, kUnchanged);
  EXPECT_EQ(config.sambaSections[1].name, "disk4.1");
}

TEST_F(SysconfigSamba, RemovesModuleSharesWhoseFilesystemIsNotMounted) {
  ReadFixture();
  // Without this flag the mount list counts as unknown and no share is removed.
  config.mountsRead = true;
  Mount m31;
  // The trailing slash is deliberate: the share's path is /mnt/zorv/3.1 without one, and the two
  // must still count as the same place.
  m31.mountPath = "/mnt/zorv/3.1/";
  Mount m32;
  m32.mountPath = "/mnt/zorv/3.2";
  m32.state = kDeleted;  // an operation wants it gone: it no longer counts
  config.mounts = {m31, m32};
  // Site sections are not the module's: kept whether or not their path is
  // a mount point, like the names that only look like the module's.
  config.sambaSections.push_back(Section("nopath", {{"comment", "no path at all"}}));
  config.sambaSections.push_back(Section("public", {{"path", "/srv/public"}}));
  // A module share is named disk, a number, a dot and a number. These miss the second number, have
  // a letter there, have a prefix, or have a third part.
  for (const char* name : {"disk3", "disk3.x", "xdisk3.3", "disk3.3.1"}) {
    config.sambaSections.push_back(Section(name, {{"path", "/srv/other"}}));
  }
  config.sambaSections.push_back(Section("myhomes2", {}));
  config.sambaSections.push_back(Section("print$", {{"path", "/var/lib/samba/printers"}}));
  // Copied before the call, both to build the expected runs and to check afterwards that the model
  // was left alone.
  std::vector<IniSection> before = config.sambaSections;

  // The rewrite leaves out the module's shares disk3.2 and disk4.1 only.
  ExpectOwnerChange(host, "/etc/samba/smb.conf", false);
  ExpectOwnerChange(host, "/etc/samba/smb.conf.nk", false);
  ExpectOwnerChange(host, "/etc/samba/smb.conf.bak", false);
  host.Expect(kReadComments).Exits(0);
  host.Expect(kCreate).Exits(0);
  std::vector<std::string> kept;
  for (const IniSection& s : before) {
    // disk3.2 goes because its mount is marked as deleted, disk4.1 because it has no mount at all.
    if (s.name == "disk3.2" || s.name == "disk4.1") continue;
    kept.push_back(s.name);
    host.Expect({"scripts/nksmb.sh", "addsection", s.name}).Exits(0);
    for (const auto& e : s.entries) {
      // Always() is needed because the path /srv/other is written once for each of the four
      // look-alike names.
      host.Expect({"scripts/nksmb.sh", "addentry", e.first, e.second}).Always().Exits(0);
    }
  }
  host.Expect(kBackup).Exits(0);
  host.Expect(kInstall).Exits(0);
  EXPECT_TRUE(config.RemoveUnmountedShares());
  for (const char* name : {"disk3.2", "disk4.1"}) {
    EXPECT_TRUE(host.Logged(50, std::string("removing samba share '") + name +
                                    "' because its file system is not mounted"));
  }
  EXPECT_EQ(host.CountLogged(50, "removing samba share"), 2u);
  std::vector<std::string> written;
  for (const Argv& argv : host.Programs()) {
    if (argv.size() == 3 && argv[1] == "addsection") written.push_back(argv[2]);
  }
  // Compares the order as well: the sections that stay keep their sequence in the new file.
  EXPECT_EQ(written, kept);
  // The model itself waits for the next reading.
  ASSERT_EQ(config.sambaSections.size(), before.size());
  // The removal marks belong to the list handed to the write. The model drops the shares when a
  // later reading no longer finds them.
  for (const IniSection& s : config.sambaSections) EXPECT_NE(s.state, kDeleted);

  // Only site shares without a mounted path: nothing to remove, no rewrite.
  host.ClearRecords();
  config.sambaSections = {Section("global", {}), Section("public", {{"path", "/srv/public"}})};
  // False here means that there was nothing to do, not that a write failed; the empty list of
  // programs confirms it.
  EXPECT_FALSE(config.RemoveUnmountedShares());
  EXPECT_TRUE(host.Programs().empty());

  // Nothing to remove: no rewrite.
  host.ClearRecords();
  // The mount of 3.1 is still in config.mounts from above, so this module share is covered and
  // stays.
  config.sambaSections = {Section("global", {}), Section("disk3.1", {{"path", "/mnt/zorv/3.1"}})};
  EXPECT_FALSE(config.RemoveUnmountedShares());
  EXPECT_TRUE(host.Programs().empty());
}

// [Disk3.2] in the file is the module's share disk3.2: it is removed when
// its volume is not mounted, the site's [cams] is not.
TEST_F(SysconfigSamba, RemovesTheModulesShareWhateverItsCase) {
  host.Expect(kReadConfig).Prints(Fixture("smb-readconfig-site.txt")).Exits(0);
  std::vector<IniSection> fresh;
  ASSERT_TRUE(config.GetSambaConfig(fresh));
  config.ReconcileSambaSections(fresh);
  config.mountsRead = true;
  Mount m31;
  m31.mountPath = "/mnt/zorv/3.1";
  config.mounts = {m31};
  host.ClearRecords();
  // This test does not call SetOwner, so the files are expected to go to root instead of admin.
  ExpectOwnerChange(host, "/etc/samba/smb.conf", false, "root");
  ExpectOwnerChange(host, "/etc/samba/smb.conf.nk", false, "root");
  ExpectOwnerChange(host, "/etc/samba/smb.conf.bak", false, "root");
  host.Expect(kReadComments).Exits(0);
  host.Expect(kCreate).Exits(0);
  std::vector<std::string> kept;
  for (const IniSection& s : config.sambaSections) {
    // The comparison uses the lower-case name, which the model holds after reconciling. The
    // section cams has the same unmounted path but stays, because the name decides whose share it
    // is.
    if (s.name == "disk3.2") continue;
    kept.push_back(s.name);
    host.Expect({"scripts/nksmb.sh", "addsection", s.name}).Exits(0);
    for (const auto& e : s.entries) {
      host.Expect({"scripts/nksmb.sh", "addentry", e.first, e.second}).Exits(0);
    }
  }
  host.Expect(kBackup).Exits(0);
  host.Expect(kInstall).Exits(0);
  EXPECT_TRUE(config.RemoveUnmountedShares());
  EXPECT_TRUE(
      host.Logged(50, "removing samba share 'disk3.2' because its file system is not mounted"));
  EXPECT_EQ(host.CountLogged(50, "removing samba share"), 1u);
  std::vector<std::string> written;
  for (const Argv& argv : host.Programs()) {
    if (argv.size() == 3 && argv[1] == "addsection") written.push_back(argv[2]);
  }
  EXPECT_EQ(written, kept);
  // The list was derived from the model itself, so a section lost while reading would be missing
  // on both sides of the check above. The literal names rule that out.
  EXPECT_EQ(kept, (std::vector<std::string>{"global", "homes", "disk3.1", "cams"}));
}

TEST_F(SysconfigSamba, KeepsSharesWhileTheMountTableIsUnknown) {
  ReadFixture();
  // With an empty mount list every module share would look unmounted, and one failed reading of
  // the mount table would remove them all from the file.
  config.mountsRead = false;  // no mount known, but that proves nothing
  EXPECT_FALSE(config.RemoveUnmountedShares());
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_FALSE(host.Logged(50, "removing samba share"));
}

}  // namespace
}  // namespace nk
