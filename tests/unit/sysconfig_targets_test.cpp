// The tgt targets configuration through the configurator script, the global
// parameters, and the daemon's targets through tgt-admin.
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

// Each step of a rewrite is a separate run of this script with its own option: "-c" creates a
// temporary file, "-r" prints the present configuration, "-o", "-p" and "-t" hand over a kept
// line, a parameter or a target, and "-m" comes last. The tests compare these argument lists
// literally, so a change to the options or their order has to be made here too.
const char kConfigurator[] = "scripts/targetsconfigurator.sh";
const Argv kCreate{kConfigurator, "-c"};
const Argv kRead{kConfigurator, "-r"};
const Argv kMove{kConfigurator, "-m"};
const Argv kShow{"tgt-admin", "-s"};

// Builds a target as the model holds it by default, unchanged and open to "ALL". Tests that play
// the daemon's fresh reading pass kNew instead. The status is fixed to "ready", so a test about a
// status difference has to set that field afterwards.
ActiveTarget Target(const std::string& id, const std::string& name, const std::string& store,
                    const std::string& acl = "ALL", EntryState state = kUnchanged) {
  ActiveTarget t;
  t.id = id;
  t.name = name;
  t.status = "ready";
  t.backingStore = store;
  t.acl = acl;
  t.state = state;
  return t;
}

// Shared by the tests that answer program calls from prepared expectations. A call made without a
// matching expectation fails the test in TearDown, so a test has to register its calls before it
// triggers them.
class SysconfigTargets : public ::testing::Test {
 protected:
  // The system root is set outside the fixture object and outlives it, which is why TearDown sets
  // it again: the fixture tree must not stay in force for later tests.
  void SetUp() override { SetSystemRootForTests(sysconfigtest::FixtureRoot()); }
  void TearDown() override {
    SetSystemRootForTests("");
    EXPECT_TRUE(host.Unexpected().empty());
  }

  // A write whose every call succeeds, for the given targets.
  void ExpectWrite(const std::vector<ActiveTarget>& list) {
    // Registered before the parameters and lines because nothing else is handed over until the
    // temporary file exists and the present configuration has been read.
    host.Expect(kCreate).Exits(0);
    host.Expect(kRead).Prints(Fixture("targets-read.txt")).Exits(0);
    // Both parameter sets are read from config at this moment, so a test must fill
    // tgtCustomGlobals before it calls ExpectWrite. Marking the calls Always lets them stay
    // unused: which set is really written depends on the flags given to WriteTargetConfig, and the
    // test has to check that itself.
    for (const auto& p : config.tgtDefaults) {
      host.Expect({kConfigurator, "-p", p.first, p.second}).Always().Exits(0);
    }
    for (const auto& p : config.tgtCustomGlobals) {
      host.Expect({kConfigurator, "-p", p.first, p.second}).Always().Exits(0);
    }
    // The lines outside target blocks in targets-read.txt, spelled exactly as they must be handed
    // back. The blanks in " FirstBurstLength = 65536" and the second "=" in
    // "ImmediateData=Yes=really" survive a rewrite, although RefreshTgtGlobalSettings reports both
    // values in a reduced form.
    for (const char* line :
         {"# tgt targets of this server", "default-driver iscsi", "MaxBurstLength=16776192",
          " FirstBurstLength = 65536", "ImmediateData=Yes=really"}) {
      host.Expect({kConfigurator, "-o", line}).Always().Exits(0);
    }
    for (const ActiveTarget& t : list) {
      host.Expect({kConfigurator, "-t", t.name, t.backingStore, t.acl}).Always().Exits(0);
    }
    host.Expect(kMove).Exits(0);
  }

  // Declared before config, so it is constructed first and destroyed last, and config never
  // outlives the host that answers its calls.
  TestHost host;
  CSystemConfig config;
};

TEST_F(SysconfigTargets, WritesTheKeptLinesAndTheTargets) {
  // Set by hand because no GetTargets call runs here; WriteTargetConfig refuses to write while
  // this flag is false.
  config.targetsRead = true;
  std::vector<ActiveTarget> list{
      Target("1", "iqn.vozizoduvivod:disk4.vol1.abc123", "/dev/disk/by-slot/4-part1", "127.0.0.1"),
      Target("2", "iqn.vozizoduvivod:disk5.vol1.abc123", "/dev/disk/by-slot/5-part1", "ALL",
             kDeleted),
      Target("3", "iqn.vozizoduvivod:disk6.vol1.abc123", "/dev/disk/by-slot/6-part1", "ALL", kNew)};
  ExpectWrite(list);
  EXPECT_TRUE(config.WriteTargetConfig(list, false, false));
  std::string runs = FormatRuns(host.Programs());
  testing::ExpectGolden("sysconfig_write_targets.txt", runs);
  // ExpectWrite also registered a call for the deleted disk5 target, so writing it would not show
  // up as unexpected. This check is what proves that a kDeleted entry is left out of the new file.
  EXPECT_EQ(runs.find("disk5"), std::string::npos);
  EXPECT_TRUE(host.Logged(0, "Created a temporary targets.conf.nk"));
  EXPECT_TRUE(host.Logged(0, "Non target section is read successfully"));
}

TEST_F(SysconfigTargets, WritesDefaultsOrCustomParameters) {
  config.targetsRead = true;
  // Has to precede ExpectWrite, which turns these pairs into expected calls. With both flags true
  // those calls stay unused, and the golden file shows that only the defaults were written.
  config.tgtCustomGlobals = {{"MaxBurstLength", "4096"}, {"InitialR2T", "Yes"}};
  ExpectWrite({});
  EXPECT_TRUE(config.WriteTargetConfig({}, true, true));  // the defaults win
  testing::ExpectGolden("sysconfig_write_targets_defaults.txt", FormatRuns(host.Programs()));

  host.ClearRecords();
  ExpectWrite({});
  // With only the custom flag set, the exact list below has no "-o" call: the kept lines are not
  // handed over one by one in this mode. The parameters arrive sorted by name, InitialR2T before
  // MaxBurstLength, although they were assigned the other way round.
  EXPECT_TRUE(config.WriteTargetConfig({}, false, true));
  EXPECT_EQ(host.Programs(), (std::vector<Argv>{kCreate,
                                                kRead,
                                                {kConfigurator, "-p", "InitialR2T", "Yes"},
                                                {kConfigurator, "-p", "MaxBurstLength", "4096"},
                                                kMove}));
}

TEST_F(SysconfigTargets, AFailedCallKeepsTheLiveConfiguration) {
  config.targetsRead = true;
  std::vector<ActiveTarget> list{Target("1", "iqn.a", "/dev/a"), Target("2", "iqn.b", "/dev/b")};
  // One kept line and one target fail while their neighbours succeed. The write goes on after a
  // failure, which gives six runs: "-c", "-r", two "-o" and two "-t". The failures are remembered
  // and "-m" is withheld, so the temporary file never replaces the live one.
  host.Expect(kCreate).Exits(0);
  host.Expect(kRead).Prints("a=1\nb=2\n").Exits(0);
  host.Expect({kConfigurator, "-o", "a=1"}).Prints("bad line").Exits(1);
  host.Expect({kConfigurator, "-o", "b=2"}).Exits(0);
  host.Expect({kConfigurator, "-t", "iqn.a", "/dev/a", "ALL"}).Exits(1);
  host.Expect({kConfigurator, "-t", "iqn.b", "/dev/b", "ALL"}).Exits(0);
  EXPECT_FALSE(config.WriteTargetConfig(list, false, false));
  EXPECT_EQ(host.Programs().size(), 6u);  // every call tried, no "-m"
  EXPECT_TRUE(host.Logged(50,
                          "Failed to execute 'scripts/targetsconfigurator.sh -o a=1'. Error: "
                          "1 - 'bad line'"));

  host.ClearRecords();
  // Failures of the first two steps end the write at once, unlike those of the later calls. The
  // start that failed is recorded as a run too, so the count below is 1 for this attempt plus 2
  // for the next, where "-c" succeeds and "-r" exits with 1.
  host.Expect(kCreate).FailsToStart(2);
  EXPECT_FALSE(config.WriteTargetConfig(list, true, false));
  EXPECT_TRUE(
      host.Logged(50, "Failed to start 'scripts/targetsconfigurator.sh -c'. Error code: 2"));
  host.Expect(kCreate).Exits(0);
  host.Expect(kRead).Exits(1);
  EXPECT_FALSE(config.WriteTargetConfig(list, true, false));
  EXPECT_EQ(host.Programs().size(), 3u);
}

TEST_F(SysconfigTargets, RefusesWithoutAGoodReadingOrWithAHostileValue) {
  std::vector<ActiveTarget> list{Target("1", "iqn.a", "/dev/a")};
  // targetsRead is still false, as no reading of the daemon has succeeded. Writing now could drop
  // targets the model does not know about, so the call is refused and no program is expected.
  EXPECT_FALSE(config.WriteTargetConfig(list, true, false));
  EXPECT_TRUE(host.Logged(50, "Refusing to rewrite the tgt targets configuration"));

  config.targetsRead = true;
  // Each case spoils one value that would end up in the configuration text. A line break or an
  // angle bracket could close a block or open another, and a parameter named "a=b" with the value
  // "1" would read back as a parameter "a".
  struct Case {
    ActiveTarget target;
    StringMap custom;
    const char* message;
  } cases[] = {
      {Target("1", "iqn.a>\n<target iqn.evil", "/dev/a"), {}, "Refused target name"},
      {Target("1", "iqn.a", "/dev/a</target>"), {}, "Refused target backing store"},
      {Target("1", "iqn.a", "/dev/a", "ALL\n"), {}, "Refused target ACL"},
      {Target("1", "iqn.a", "/dev/a"),
       {{"MaxBurstLength", "1\n<target x>"}},
       "Refused tgt parameter value"},
      {Target("1", "iqn.a", "/dev/a"), {{"a=b", "1"}}, "Refused tgt parameter name"},
  };
  for (const Case& c : cases) {
    host.ClearRecords();
    config.tgtCustomGlobals = c.custom;
    EXPECT_FALSE(config.WriteTargetConfig({c.target}, false, true)) << c.message;
    EXPECT_TRUE(host.Logged(50, c.message)) << c.message;
    // The values are checked before the first step, so a refusal leaves not even a temporary file
    // behind.
    EXPECT_TRUE(host.Programs().empty()) << c.message;
  }
}

TEST_F(SysconfigTargets, RefreshesTheGlobalSettingsFromTheConfiguration) {
  // A stale entry that must vanish: a refresh replaces the settings and does not merge into them.
  config.tgtCurrentSettings = {{"old", "1"}};
  host.Expect(kRead).Prints(Fixture("targets-read.txt")).Exits(0);
  config.RefreshTgtGlobalSettings();
  // Pairs keep the order of the file. Blanks around name and value are dropped, and the value ends
  // at a second "=", so "ImmediateData=Yes=really" gives "Yes". "default-driver iscsi" has no "="
  // and is not reported.
  EXPECT_EQ(config.tgtCurrentSettings, (StringPairs{{"MaxBurstLength", "16776192"},
                                                    {"FirstBurstLength", "65536"},
                                                    {"ImmediateData", "Yes"}}));
  EXPECT_TRUE(host.Logged(25, "Tgt global settings have been refreshed"));

  host.ClearRecords();
  // A failed read empties the settings instead of keeping the earlier ones, so old values are not
  // shown as current.
  host.Expect(kRead).Exits(1);
  config.RefreshTgtGlobalSettings();
  EXPECT_TRUE(config.tgtCurrentSettings.empty());
  EXPECT_FALSE(host.Logged(25, "Tgt global settings have been refreshed"));
}

// The real configuration of a site, with comments naming targets, a comment
// closing a block inside it, an include and an indented block: a rewrite
// hands every line outside the blocks back, in order, and reads as global
// parameters only the key=value lines outside blocks.
TEST_F(SysconfigTargets, CommentsAndDirectivesOfARealConfigurationAreKept) {
  config.targetsRead = true;
  std::string current = testing::ReadFile(testing::CaptureDirectory() + "/etc-tgt-targets.sites");
  host.Expect(kCreate).Exits(0);
  host.Expect(kRead).Prints(current).Exits(0);
  const std::vector<std::string> globals{
      "# Empty targets configuration file -- please see the package",
      "# documentation directory for an example.",
      "#",
      "# You can drop individual config snippets into /etc/tgt/conf.d",
      "include /etc/tgt/conf.d/*.conf",
      "default-driver iscsi",
      "MaxBurstLength=262144 # as in <target iqn.vozizoduvivod:disk9.vol1.abc123> of the manual",
      "# <target iqn.vozizoduvivod:disk9.vol2.abc123> was retired",
      "FirstBurstLength=65536",
      "",
      "",
      ""};
  // The blank line occurs three times in the list, so its call must be answerable more than once.
  for (const std::string& line : globals) {
    host.Expect({kConfigurator, "-o", line}).Exits(0).Always();
  }
  ActiveTarget target =
      Target("3", "iqn.vozizoduvivod:disk3.vol1.abc123", "/dev/disk/by-slot/3-part1", "10.0.0.9");
  host.Expect({kConfigurator, "-t", target.name, target.backingStore, "10.0.0.9"}).Exits(0);
  host.Expect(kMove).Exits(0);
  EXPECT_TRUE(config.WriteTargetConfig({target}, false, false));
  std::vector<std::string> written;
  // The expectations alone do not prove order or number of calls. Collecting the "-o" arguments
  // and comparing them with the list does, including the three blank lines at the end.
  for (const Argv& argv : host.Programs()) {
    if (argv[1] == "-o") written.push_back(argv[2]);
  }
  EXPECT_EQ(written, globals);

  host.ClearRecords();
  host.Expect(kRead).Prints(current).Exits(0);
  config.RefreshTgtGlobalSettings();
  // The trailing comment is cut from the reported value, giving "262144", while the rewrite above
  // handed the same line back with its comment. The include and default-driver lines are kept but
  // are no parameters.
  EXPECT_EQ(config.tgtCurrentSettings,
            (StringPairs{{"MaxBurstLength", "262144"}, {"FirstBurstLength", "65536"}}));
}

TEST_F(SysconfigTargets, ReadsTheDaemonsTargets) {
  host.ExpectCapture("tgt-admin-show");
  std::vector<ActiveTarget> targets{Target("9", "iqn.kept", "/dev/kept")};
  EXPECT_TRUE(config.GetTargets(targets));  // appends
  EXPECT_TRUE(config.targetsRead);
  // One entry was there before and the capture adds two. ASSERT stops the test here if the list is
  // shorter, since the next line indexes into it.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[1].name, "iqn.vozizoduvivod:disk4.vol1.abc123");

  // A failed reading leaves the list as it was but clears targetsRead, which blocks
  // WriteTargetConfig until a reading succeeds again.
  host.Expect(kShow).Exits(22);
  EXPECT_FALSE(config.GetTargets(targets));
  EXPECT_FALSE(config.targetsRead);
  EXPECT_EQ(targets.size(), 3u);
  host.Expect(kShow).FailsToStart(2);
  EXPECT_FALSE(config.GetTargets(targets));
  EXPECT_TRUE(host.Logged(50, "Failed to execute 'tgt-admin' --show on . Error code: 2"));
}

TEST_F(SysconfigTargets, ReconcilesTheDaemonsTargets) {
  std::vector<ActiveTarget> fresh{Target("1", "iqn.a", "/dev/a", "ALL", kNew),
                                  Target("2", "iqn.b", "/dev/b", "ALL", kNew)};
  // The model starts empty, so both entries are taken over as kNew and the call reports a change.
  EXPECT_TRUE(config.ReconcileTargets(fresh));
  ASSERT_EQ(config.targets.size(), 2u);
  EXPECT_EQ(config.targets[0].state, kNew);

  // The same targets in reverse order are no change, because entries are matched by id and not by
  // position. The result is false and the state falls back from kNew to kUnchanged.
  fresh = {Target("2", "iqn.b", "/dev/b", "ALL", kNew),
           Target("1", "iqn.a", "/dev/a", "ALL", kNew)};
  EXPECT_FALSE(config.ReconcileTargets(fresh));
  EXPECT_EQ(config.targets[0].state, kUnchanged);

  // Fields taken over count as changes; a target gone is erased.
  ActiveTarget changed = Target("1", "iqn.a2", "/dev/a", "10.0.0.1", kNew);
  changed.status = "offline";
  fresh = {changed, Target("3", "iqn.c", "/dev/c", "ALL", kNew)};
  EXPECT_TRUE(config.ReconcileTargets(fresh));
  ASSERT_EQ(config.targets.size(), 2u);
  EXPECT_EQ(config.targets[0].name, "iqn.a2");
  EXPECT_EQ(config.targets[0].status, "offline");
  EXPECT_EQ(config.targets[0].acl, "10.0.0.1");
  EXPECT_EQ(config.targets[0].state, kChanged);
  EXPECT_EQ(config.targets[1].id, "3");

  // A backing store that exists is adopted without a rewrite.
  fresh = {Target("1", "iqn.a2", "/dev/disk/by-slot/4-part1", "10.0.0.1", kNew),
           Target("3", "iqn.c", "/dev/c", "ALL", kNew)};
  // Name, ACL and status now equal the model's, which leaves the backing store as the only
  // difference that can make the result true.
  fresh[0].status = "offline";
  EXPECT_TRUE(config.ReconcileTargets(fresh));
  EXPECT_EQ(config.targets[0].backingStore, "/dev/disk/by-slot/4-part1");
  EXPECT_EQ(config.targets[0].state, kChanged);
  EXPECT_TRUE(host.Programs().empty());
}

TEST_F(SysconfigTargets, PutsBackAVanishedBackingStore) {
  // Restoring goes through WriteTargetConfig, which needs this flag; the adopting case in the test
  // above writes nothing and does without it.
  config.targetsRead = true;
  struct Case {
    size_t modelTargets;
    Argv apply;
  } cases[] = {
      {1, {"tgt-admin", "--execute", "--force"}},
      {2, {"tgt-admin", "--update", "ALL", "--force"}},
  };
  // The daemon reports another path than the model holds. The model's path wins, the configuration
  // is written again, and tgt-admin applies it as the last run: "--execute" when the model has one
  // target, "--update ALL" when it has two.
  for (const Case& c : cases) {
    host.ClearRecords();
    config.targets = {Target("1", "iqn.a", "/dev/disk/by-slot/4-part1")};
    std::vector<ActiveTarget> fresh{Target("1", "iqn.a", "/dev/disk/by-slot/4", "ALL", kNew)};
    if (c.modelTargets == 2) {
      config.targets.push_back(Target("2", "iqn.b", "/dev/b"));
      fresh.push_back(Target("2", "iqn.b", "/dev/b", "ALL", kNew));
    }
    // Called after the model is filled, as the expected "-t" calls carry its paths, "4-part1" and
    // not the reported "4".
    ExpectWrite(config.targets);
    host.Expect(c.apply).Prints("done").Exits(0);
    EXPECT_TRUE(config.ReconcileTargets(fresh));
    EXPECT_EQ(config.targets[0].backingStore, "/dev/disk/by-slot/4-part1");
    EXPECT_EQ(config.targets[0].state, kChanged);
    EXPECT_EQ(host.Programs().back(), c.apply);
    EXPECT_TRUE(host.Logged(25, "Backing store path change detected. Reverting"));
    EXPECT_TRUE(host.Logged(25, "Restored backing store configuration successfully"));
  }
  // The size of the model after the merge decides: target 2 is gone, so
  // the one left is executed.
  host.ClearRecords();
  config.targets = {Target("1", "iqn.a", "/dev/disk/by-slot/4-part1"),
                    Target("2", "iqn.b", "/dev/b")};
  std::vector<ActiveTarget> fresh{Target("1", "iqn.a", "/dev/gone", "ALL", kNew)};
  // Only the first target is expected, so handing over the vanished "iqn.b" would be an unexpected
  // call and fail the test.
  ExpectWrite({config.targets[0]});
  // A failure of tgt-admin is logged with its exit code and output but does not alter the result,
  // which still reports that the model changed.
  host.Expect({"tgt-admin", "--execute", "--force"}).Prints("tgtadm: error").Exits(22);
  EXPECT_TRUE(config.ReconcileTargets(fresh));
  EXPECT_TRUE(host.Logged(50,
                          "tgt-admin error: 22 while restoring backing store configuration "
                          "tgtadm: error"));
}

// A site's configuration with blanks around "=" (tgt-admin reads the value
// without them): the settings are reported as tgt-admin reads them, and a
// Global request that sets them again, even with the blank a report of an
// older module carried, rewrites the file instead of being refused.
TEST(SysconfigTargetsRealScript, ASettingWithBlanksAroundItsValueIsReadAndWrittenTrimmed) {
  namespace fs = boost::filesystem;
  // A unique directory per run keeps parallel runs apart. This test has no fixture, so it sets the
  // root, checks for unexpected calls and cleans up itself.
  const std::string root =
      (fs::temp_directory_path() / fs::unique_path("nk-tgt-%%%%-%%%%-%%%%")).string();
  fs::create_directories(root + "/etc/tgt");
  // The stream is a temporary that is destroyed at the end of the statement, so the file is
  // flushed and closed before the script reads it.
  std::ofstream(root + "/etc/tgt/targets.conf")
      << "default-driver iscsi\n\tFirstBurstLength = 65536\nMaxBurstLength=262144\n";
  SetSystemRootForTests(root);
  TestHost host;
  // Calls are answered by running the real script on the files under root, not by prepared output,
  // so the resulting file itself can be compared.
  host.AnswerWith(testing::RealScripts(root, {"targetsconfigurator.sh"}));
  CSystemConfig config;
  config.targetsRead = true;

  config.RefreshTgtGlobalSettings();
  EXPECT_EQ(config.tgtCurrentSettings,
            (StringPairs{{"FirstBurstLength", "65536"}, {"MaxBurstLength", "262144"}}));

  // " 65536" equals the present value once trimmed, so its line keeps its tab and blanks. "131072
  // " differs from 262144, and its line is written anew as "MaxBurstLength=131072".
  config.tgtCustomGlobals = {{"FirstBurstLength", " 65536"}, {"MaxBurstLength", "131072 "}};
  EXPECT_TRUE(config.WriteTargetConfig({}, false, true));
  EXPECT_EQ(testing::ReadFile(root + "/etc/tgt/targets.conf"),
            "default-driver iscsi\n\tFirstBurstLength = 65536\nMaxBurstLength=131072\n");
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_FALSE(host.Logged(50, "Failed to execute"));

  SetSystemRootForTests("");
  boost::system::error_code error;
  // The overload with an error code does not throw, so a directory that cannot be removed does not
  // fail the test.
  fs::remove_all(root, error);
}

}  // namespace
}  // namespace nk
