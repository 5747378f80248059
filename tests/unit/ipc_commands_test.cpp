// The mount and stat scripts, fuser and tgt-admin: argument vectors, retries,
// results and messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "host/log.h"
#include "ipc/commands.h"
#include "ipc/pause.h"
#include "tests/support/counted_pauses.h"
#include "tests/support/golden.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

using testing::Argv;
using testing::TestHost;

using testing::CountedPauses;

// Checks the wrappers around external programs by scripting each expected argument vector on the
// test host together with its output, exit code or failure to start. The tests then compare the
// wrapper's result, the log and the runs recorded. Several wrappers build on others: ChangeOwner
// first asks the stat script whether the path exists, and Unmount may run fuser before the mount
// script. A program that cannot start and one that exits with an error are told apart in most
// messages, even where the result is the same. Pauses between attempts are counted.
const Argv kUmount{"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"};

TEST(MountScript, OutputIsErrorsThenStandardOutput) {
  TestHost host;
  host.Expect({"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"})
      .Prints("out")
      .PrintsError("err ")
      .Exits(32);
  std::string output;
  EXPECT_EQ(RunMountScript(kMountMount, "/mnt/zorv/3.1", "", output), 32);
  // Standard error comes first, whatever the order in which the program was scripted to print.
  EXPECT_EQ(output, "err out");
  EXPECT_EQ(host.Runs()[0].mode, 10);
}

TEST(MountScript, NotStartedReturnsTheClientValueAndLogs) {
  TestHost host;
  host.Expect({"scripts/nkmount.sh", "query", "/x"}).FailsToStart(13);
  std::string output;
  // The start error is returned just like an exit code, so the caller cannot tell 13 here from a
  // script that exited with 13; only the log shows the difference.
  EXPECT_EQ(RunMountScript(kMountQuery, "/x", "", output), 13);
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Failed to execute 'scripts/nkmount.sh query /x'. Error code: 13"));
}

TEST(MountScript, WordsOfEveryOperation) {
  TestHost host;
  for (const char* word : {"query", "create", "mount", "umount", "remove", "unknown"}) {
    host.Expect({"scripts/nkmount.sh", word, "/p"}).Exits(0);
  }
  host.Expect({"scripts/nkmount.sh", "changeowner", "admin", "/p"}).Exits(0);
  std::string output;
  // The numbers 0 to 4 stand for query, create, mount, umount and remove. 17 is no known
  // operation, yet the script still runs, with the word unknown. Only 5, changeowner, passes the
  // user on, and it puts the user before the path.
  for (int op : {0, 1, 2, 3, 4, 17, 5}) EXPECT_EQ(RunMountScript(op, "/p", "admin", output), 0);
  EXPECT_TRUE(host.Unexpected().empty());
}

TEST(CreateMountDirectory, ResultsAndMessages) {
  TestHost host;
  host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/1.1"}).Exits(0);
  host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/1.2"}).Exits(1);
  host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/1.3"}).FailsToStart(2);
  EXPECT_TRUE(CreateMountDirectory("/mnt/zorv/1.1"));
  EXPECT_TRUE(host.Logged(kLogProgress, "Successfully created mount directory '/mnt/zorv/1.1'."));
  // A failing script and one that cannot start both give false at the same log level; "Error
  // running" and "Failed to execute" tell them apart.
  EXPECT_FALSE(CreateMountDirectory("/mnt/zorv/1.2"));
  EXPECT_TRUE(host.Logged(
      kLogSerious, "Error running 'scripts/nkmount.sh create /mnt/zorv/1.2'. Error code: 1"));
  EXPECT_FALSE(CreateMountDirectory("/mnt/zorv/1.3"));
  EXPECT_TRUE(host.Logged(
      kLogSerious, "Failed to execute 'scripts/nkmount.sh create /mnt/zorv/1.3'. Error code: 2"));
}

TEST(Unmount, TriesEveryAttemptThenLogsOnce) {
  TestHost host;
  CountedPauses pauses;
  host.Expect(kUmount).Exits(32).Times(10);
  EXPECT_FALSE(Unmount("/mnt/zorv/3.1", 10, false));
  EXPECT_EQ(host.Programs().size(), 10u);
  // Pauses lie between attempts only: ten attempts make nine pauses of one second, with none after
  // the last failure. The error is logged once, after the attempts are used up, not for each of
  // them.
  EXPECT_EQ(pauses.count, 9);
  EXPECT_EQ(pauses.total(), std::chrono::seconds(9));
  EXPECT_EQ(host.CountLogged(kLogFailure, "Got an error while execute"), 1u);
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Got an error while execute scripts/nkmount.sh umount /mnt/zorv/3.1. "
                          "Error code: 32"));
}

TEST(Unmount, SucceedsOnALaterAttemptAndCountsZeroAttemptsAsOne) {
  TestHost host;
  CountedPauses pauses;
  // Two expectations for the same arguments are used up in order, so the first attempt fails and
  // the second succeeds, with one pause between them.
  host.Expect(kUmount).Exits(1);
  host.Expect(kUmount).Exits(0);
  EXPECT_TRUE(Unmount("/mnt/zorv/3.1", 5, false));
  EXPECT_EQ(pauses.count, 1);

  host.Expect(kUmount).Exits(1);
  // With 0 attempts the script still runs once. The pause count stays at the 1 of the first part,
  // because a single attempt has nothing to wait for.
  EXPECT_FALSE(Unmount("/mnt/zorv/3.1", 0, false));
  EXPECT_EQ(pauses.count, 1);
  EXPECT_TRUE(host.Unexpected().empty());
}

TEST(Unmount, KillsUsersFirstWhateverFuserSays) {
  struct Case {
    int fuserExit;
    bool starts;
    int level;
    std::string message;
  } cases[] = {
      {0, true, kLogProgress, "Successfully killed processes accessing files on /mnt/zorv/3.1."},
      {1, true, kLogProgress,
       "Either no processes access files on /mnt/zorv/3.1 or error occurred while trying to kill "
       "such processes."},
      {0, false, kLogFailure, "Failed to execute 'fuser -km /mnt/zorv/3.1'. Error code: 2"},
  };
  // What fuser does changes only the log line. The unmount follows in all three cases and alone
  // decides the result, and the list of programs proves that fuser ran first.
  for (const Case& c : cases) {
    TestHost host;
    auto& fuser = host.Expect({"fuser", "-km", "/mnt/zorv/3.1"});
    if (c.starts)
      fuser.Exits(c.fuserExit);
    else
      fuser.FailsToStart(2);
    host.Expect(kUmount).Exits(0);
    EXPECT_TRUE(Unmount("/mnt/zorv/3.1", 1, true));
    EXPECT_EQ(host.Programs(), (std::vector<Argv>{{"fuser", "-km", "/mnt/zorv/3.1"}, kUmount}));
    EXPECT_TRUE(host.Logged(c.level, c.message)) << c.message;
  }
}

// A path exists only if the script started, exited with 0 and printed a first line that is not
// empty. Text on a later line does not help, and neither does a path printed along with exit code
// 1.
TEST(PathExists, FirstLineDecides) {
  struct Case {
    std::string output;
    int exit;
    bool starts;
    bool exists;
  } cases[] = {
      {"/mnt/zorv/3.1\n", 0, true, true},
      {"\nsecond\n", 0, true, false},  // empty first line
      {"", 0, true, false},
      {"/mnt/zorv/3.1\n", 1, true, false},
      {"", 0, false, false},
  };
  for (const Case& c : cases) {
    TestHost host;
    auto& stat = host.Expect({"scripts/nkstat.sh", "/mnt/zorv/3.1"});
    if (c.starts)
      stat.Prints(c.output).Exits(c.exit);
    else
      stat.FailsToStart(5);
    EXPECT_EQ(PathExists("/mnt/zorv/3.1"), c.exists) << c.output;
    // Only a failure to start is checked for a log message.
    if (!c.starts) {
      EXPECT_TRUE(host.Logged(kLogFailure, "Failed to stat : /mnt/zorv/3.1. Status: 5"));
    }
  }
}

// The stat script's line: owner ids and mode are read from its end, whatever
// the path holds.
TEST(StatPath, OwnerAndModeComeFromTheLinesEnd) {
  // In the third line the path itself holds what looks like an owner and a mode; reading from the
  // end gives 0:0 and 0700 instead of 1:2 and 7. Modes are octal, so "755" becomes 0755 and a 9 is
  // refused. The id 4294967296 is 2^32, one more than a uint32_t can hold, and is refused instead
  // of wrapping to 0.
  struct Case {
    const char* line;
    bool parsed;
    uint32_t uid, gid, mode;
  } cases[] = {
      {"/mnt/zorv/3.1: directory, owner admin:admin (1000:1000), mode 755, size 4096", true, 1000,
       1000, 0755},
      {"/mnt/zorv/3.1: directory, owner UNKNOWN:UNKNOWN (1234:4321), mode 2770, size 4096", true,
       1234, 4321, 02770},
      {"/a: b, owner x:y (1:2), mode 7, size 1: directory, owner root:root (0:0), mode 700, size 0",
       true, 0, 0, 0700},
      {"/mnt/zorv/3.1: directory, owner admin:admin, mode 755, size 4096", false, 0, 0, 0},
      {"/mnt/zorv/3.1", false, 0, 0, 0},
      {"/x: directory, owner a:b (4294967296:1), mode 755, size 1", false, 0, 0, 0},
      {"/x: directory, owner a:b (1:1), mode 9, size 1", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PathStatus status;
    ASSERT_EQ(ParseStatLine(c.line, status), c.parsed);
    // For a refused line only the result counts; the fields of status are not checked.
    if (!c.parsed) continue;
    EXPECT_EQ(status.uid, c.uid);
    EXPECT_EQ(status.gid, c.gid);
    EXPECT_EQ(status.mode, c.mode);
  }
  TestHost host;
  host.Expect({"scripts/nkstat.sh", "/nfs3.1"})
      .Prints("/nfs3.1: directory, owner admin:admin (1000:1000), mode 755, size 4096\n")
      .Exits(0);
  host.Expect({"scripts/nkstat.sh", "/nfs3.2"}).PrintsError("no such file").Exits(1);
  PathStatus status;
  EXPECT_TRUE(StatPath("/nfs3.1", status));
  EXPECT_EQ(status.uid, 1000u);
  EXPECT_FALSE(StatPath("/nfs3.2", status));
  EXPECT_TRUE(host.Unexpected().empty());
}

TEST(ChangeOwner, MissingPathSucceedsWithoutTheMountScript) {
  TestHost host;
  host.Expect({"scripts/nkstat.sh", "/etc/samba/smb.conf.bak"}).Exits(1);
  // A missing path is not an error: the stat script's exit code 1 ends the call with true, and the
  // single program counted below shows that no owner change was tried.
  EXPECT_TRUE(ChangeOwner("/etc/samba/smb.conf.bak", "admin"));
  EXPECT_EQ(host.Programs().size(), 1u);
  EXPECT_TRUE(
      host.Logged(kLogProgress, "ChangeOwner: file '/etc/samba/smb.conf.bak' is not found."));
}

TEST(ChangeOwner, RunsTheMountScriptAndReportsItsOutput) {
  TestHost host;
  // Each of the two ChangeOwner calls asks for the path first. The output "x" is enough, since any
  // non-empty first line means that the path exists.
  host.Expect({"scripts/nkstat.sh", "/mnt/zorv/3.1"}).Prints("x\n").Exits(0).Times(2);
  host.Expect({"scripts/nkmount.sh", "changeowner", "admin", "/mnt/zorv/3.1"}).Exits(0);
  EXPECT_TRUE(ChangeOwner("/mnt/zorv/3.1", "admin"));
  host.Expect({"scripts/nkmount.sh", "changeowner", "admin", "/mnt/zorv/3.1"})
      .PrintsError("chown: invalid user")
      .Exits(1);
  EXPECT_FALSE(ChangeOwner("/mnt/zorv/3.1", "admin"));
  EXPECT_TRUE(host.Logged(
      kLogFailure, "Failed to change owner of mount point /mnt/zorv/3.1 - chown: invalid user"));
}

TEST(RunTgtAdmin, ArgumentVectorsOfEveryOperation) {
  TestHost host;
  // The vectors stand in the order of the operation numbers from kTgtReady to kTgtDelete, which
  // the loop below walks through. The target goes into four of them; -s and --execute leave it out
  // although it is passed each time.
  const Argv vectors[] = {
      {"tgt-admin", "--ready", "tid=1", "--force"},   {"tgt-admin", "-s"},
      {"tgt-admin", "--execute", "--force"},          {"tgt-admin", "--update", "tid=1", "--force"},
      {"tgt-admin", "--offline", "tid=1", "--force"}, {"tgt-admin", "--delete", "tid=1", "--force"},
  };
  for (const Argv& argv : vectors)
    host.Expect(argv).Prints("listing").PrintsError("warn:").Exits(0);
  for (int op = kTgtReady; op <= kTgtDelete; ++op) {
    // Starts at a value other than 0, so that the check below proves the status was written.
    int32_t status = 7;
    std::string output;
    EXPECT_TRUE(RunTgtAdmin(op, "tid=1", status, output));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "warn:listing");
  }
  testing::ExpectGolden("ipc_tgt_admin_vectors.txt", testing::FormatRuns(host.Programs()));
}

TEST(RunTgtAdmin, FailuresKeepStatusMinusOne) {
  TestHost host;
  int32_t status = 0;
  std::string output = "old";
  // 9 is no known operation: nothing is run, the status becomes -1 and the old output is cleared.
  EXPECT_FALSE(RunTgtAdmin(9, "tid=4", status, output));
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Unsupported operation unknown for executing 'tgt-admin' on tid=4. "));

  host.Expect({"tgt-admin", "--update", "ALL", "--force"}).FailsToStart(2);
  EXPECT_FALSE(RunTgtAdmin(kTgtUpdate, "ALL", status, output));
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(
      host.Logged(kLogFailure, "Failed to execute 'tgt-admin' --update on ALL. Error code: 2"));

  host.Expect({"tgt-admin", "--execute", "--force"}).Exits(22);
  // True means only that the program ran. Its own failure, 22 here, is found in the status, so a
  // caller has to look at both.
  EXPECT_TRUE(RunTgtAdmin(kTgtExecute, "ignored", status, output));
  EXPECT_EQ(status, 22);
}

TEST(FindProgram, SearchesThePathForExecutables) {
  char dir[] = "/tmp/nk-path-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string tool = std::string(dir) + "/nk-fake-tool";
  std::string plain = std::string(dir) + "/nk-not-executable";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::ofstream(plain) << "data\n";
  // The streams above are temporaries, closed at the end of their statements, so both files are
  // complete here. They differ in the execute permission, which is what the search has to notice.
  chmod(tool.c_str(), 0755);
  chmod(plain.c_str(), 0644);
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The first folder does not exist and has to be passed over. PATH belongs to the whole process,
  // so the saved value is put back below for the other tests.
  setenv("PATH", (std::string("/nonexistent:") + dir).c_str(), 1);
  EXPECT_EQ(FindProgram("nk-fake-tool"), tool);
  EXPECT_EQ(FindProgram("nk-not-executable"), "");
  EXPECT_EQ(FindProgram("nk-no-such-tool"), "");
  setenv("PATH", saved.c_str(), 1);
  std::remove(tool.c_str());
  std::remove(plain.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace nk
