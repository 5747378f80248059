// The host's command line: help, usage errors, modules that cannot be used,
// logging options and the ways requests reach the module.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nkhost/tests/host_process.h"

namespace nk {
namespace nkhost {
namespace testing {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Four spellings must lead to the same page. The last one names a module that does not exist, so
// the help has to come without loading it.
TEST(HostCliTest, HelpExplainsEveryOptionAndCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"-m", "/nonexistent", "--help"}}) {
    HostRun run = RunHost(args);
    EXPECT_EQ(run.exitCode, 0);
    for (const char* word : {"--module",
                             "--workdir",
                             "--log-level",
                             "--log-file",
                             "--raw",
                             "--all-documents",
                             "--time-limit",
                             "--timeout",
                             "--quiet-period",
                             "--stop-limit",
                             "--help",
                             "--version",
                             "status",
                             "repartition SLOT COUNT",
                             "publish SLOT VOLUME TYPE",
                             "--address",
                             "--oplocks",
                             "global samba|tgt",
                             "--replace",
                             "serial",
                             "send FILE|-",
                             "script FILE|-",
                             "serve",
                             "Exit codes"}) {
      EXPECT_TRUE(Contains(run.out, word)) << word;
    }
  }
}

// The version is also accepted after a command, and asking for it keeps that command from running:
// no module is named in these calls.
TEST(HostCliTest, VersionAndTheHelpOfOneCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-V"}, {"status", "--version"}}) {
    HostRun run = RunHost(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.compare(0, 7, "nkhost "), 0) << run.out;
    EXPECT_TRUE(Contains(run.out, ".")) << run.out;
  }
  struct Case {
    std::vector<std::string> args;
    std::string usage;
    std::string notShown;  // a line of another command
  };
  // The notShown texts come from the entries of other commands. Where they end in two blanks, they
  // match the word only when padding follows it, not the same word in running text.
  const std::vector<Case> cases = {
      {{"status", "--help"}, "Usage: nkhost [OPTIONS] status\n", "repartition SLOT COUNT"},
      {{"publish", "-h"},
       "Usage: nkhost [OPTIONS] publish SLOT VOLUME TYPE [--address TEXT] [--oplocks on|off]\n",
       "serial  "},
      {{"help", "global"}, "Usage: nkhost [OPTIONS] global samba|tgt [--replace]", "serve   "},
      {{"-m", "/nonexistent", "send", "x.xml", "--help"},
       "Usage: nkhost [OPTIONS] send FILE|-\n",
       "status  "},
  };
  for (const Case& c : cases) {
    HostRun run = RunHost(c.args);
    SCOPED_TRACE(run.out);
    EXPECT_EQ(run.exitCode, 0);
    // The usage must be the very start of the output, so nothing may be printed ahead of it.
    EXPECT_EQ(run.out.compare(0, c.usage.size(), c.usage), 0);
    EXPECT_FALSE(Contains(run.out, c.notShown));
    EXPECT_TRUE(Contains(run.out, "may stand before or after the command"));
  }
}

// Each case runs with a module path that does not exist. A host that tried to load it first would
// end with code 3 and "cannot load"; code 2 and the absence of that text show that the arguments
// were checked earlier.
TEST(HostCliTest, UsageErrorsAreReportedBeforeTheModuleIsLoaded) {
  CTempDir dir;
  std::string notXml = dir.WriteFile("bad.xml", "this is <not xml");
  // The first line of the script is valid and the second is not. The error must still come before
  // the module is loaded, so the script is checked as a whole and its first line does not run.
  std::string script = dir.WriteFile("bad.script", "status\npublish 3 1 samba --oplocks maybe\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The empty list leaves just the module option, which makes it the case without a command.
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"--bogus", "status"}, "unknown option --bogus"},
      {{"--log-level", "x", "status"}, "--log-level: 'x' is not a number"},
      {{"--log-level", "-2", "status"}, "is not a number from -1"},
      {{"--time-limit"}, "needs a value"},
      {{"--raw=1", "status"}, "takes no value"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"status", "extra"}, "usage: status"},
      {{"repartition", "3"}, "usage: repartition SLOT COUNT"},
      {{"repartition", "3", "0"}, "is not a number of volumes"},
      {{"repartition", "x", "2"}, "is not a slot number"},
      {{"publish", "3", "1", "smb"}, "unknown type 'smb'"},
      {{"publish", "3", "0", "samba"}, "is not a volume number"},
      {{"publish", "3", "1", "iscsi"}, "iscsi needs --address"},
      {{"publish", "3", "1", "nfs", "--address", " "}, "nfs needs --address"},
      {{"publish", "3", "1", "samba", "--address"}, "--address needs a value"},
      {{"publish", "3", "1", "samba", "--address", "a\nb"}, "control characters"},
      {{"publish", "3", "1", "samba", "--color", "x"}, "unknown argument '--color'"},
      {{"global", "ldap"}, "usage: global"},
      {{"global", "samba"}, "nothing to change"},
      {{"global", "tgt", "--replace", "a"}, "has no value"},
      {{"global", "samba", "=x"}, "has no parameter name"},
      {{"send", dir.Path() + "/missing.xml"}, "/missing.xml: No such file or directory"},
      {{"send", dir.Path()}, "cannot read " + dir.Path() + ": Is a directory"},
      {{"status", "--bogus"}, "usage: status"},
      {{"status", "--raw=1"}, "option --raw takes no value"},
      {{"status", "--timeout"}, "option --timeout needs a value"},
      {{"--stop-limit", "0", "status"}, "--stop-limit: '0' is not a number from 1"},
      {{"send", notXml}, "is not an XML document"},
      {{"script", script}, "line 2: publish: --oplocks takes on or off"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-m", "/nonexistent/module.so"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostRun run = RunHost(args);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err, c.message)) << c.message;
    // The hint belongs to usage errors of both kinds, those in the arguments and those found in
    // the files they name.
    EXPECT_TRUE(Contains(run.err, "Try 'nkhost --help'."));
    EXPECT_FALSE(Contains(run.err, "cannot load"));
  }
}

// These failures are told apart from usage errors by exit code 3. Signal 0 shows that the host
// ended by itself and did not crash on an unusable library.
TEST(HostCliTest, AModuleThatCannotBeUsedEndsTheHostWithAMessage) {
  CTempDir dir;
  std::string text = dir.WriteFile("libtext.so", "not a library");
  struct Case {
    std::string module;
    std::string message;
  };
  // The cases go from a missing file, through a file that is no library and a library without one
  // entry point, to a system library that was not written as a module.
  const std::vector<Case> cases = {
      {"/nonexistent/libnetworkstorage.so",
       "cannot load the module /nonexistent/libnetworkstorage.so"},
      {text, "cannot load the module " + text},
      {NKHOST_FAKE_MISSING, "the module has no entry point 'IOCTL'"},
      {"libc.so.6", "cannot load the module"},
  };
  for (const Case& c : cases) {
    HostRun run = RunHost({"-m", c.module, "status"});
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.signal, 0);
    EXPECT_TRUE(Contains(run.err, c.message)) << c.message;
  }
  // The module is a usable one here, so the missing directory is the reason for the exit.
  HostRun run = RunHost({"-m", NKHOST_FAKE_MODULE, "-C", dir.Path() + "/missing", "status"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_TRUE(Contains(run.err, "cannot enter the working directory")) << run.err;
}

// Runs the host with the fake module, which leaves a report of its calls in a file. Tests read
// that file after the host has ended to see the order of events inside the module. The test
// framework builds a new fixture for each test, so each starts with a directory and a report of
// its own.
class FakeModuleCliTest : public ::testing::Test {
 protected:
  HostRun Host(std::vector<std::string> args, const std::string& input = "") {
    // The common options go in front, so the caller's list can begin with further options and end
    // with the command and its arguments.
    args.insert(args.begin(), {"-m", NKHOST_FAKE_MODULE, "--quiet-period", "200"});
    HostRunOptions options;
    options.env.push_back("NKFAKE_REPORT=" + dir_.Path() + "/report.txt");
    return RunHost(args, options, input);
  }
  CTempDir dir_;
};

TEST_F(FakeModuleCliTest, TheThresholdIsAnsweredAndLinesCarryTimeAndLevel) {
  struct Case {
    std::vector<std::string> options;
    int level;
    std::string answer;
  };
  // The expected answers follow one rule: a line is sent when its level is at or above the
  // threshold. Level 25 passes the default of 25, level 0 does not; with threshold 50, level 25 is
  // held back and 75 passes; with -1 even level 0 is sent.
  const std::vector<Case> cases = {
      {{}, 25, "<FakeLog threshold=\"25\" sent=\"1\"/>"},
      {{}, 0, "<FakeLog threshold=\"25\" sent=\"0\"/>"},
      {{"-l", "50"}, 25, "<FakeLog threshold=\"50\" sent=\"0\"/>"},
      {{"--log-level=50"}, 75, "<FakeLog threshold=\"50\" sent=\"1\"/>"},
      {{"-l", "-1"}, 0, "<FakeLog threshold=\"-1\" sent=\"1\"/>"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"send", "-"});
    HostRun run =
        Host(args, "<Log level=\"" + std::to_string(c.level) + "\">hello from the module</Log>");
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(Contains(run.out, c.answer));
    // The answer shows what the module decided, and standard error must agree with it in both
    // directions.
    bool sent = Contains(c.answer, "sent=\"1\"");
    EXPECT_EQ(Contains(run.err, "hello from the module"), sent);
  }
  HostRun run = Host({"-l", "-1", "send", "-"}, "<Log level=\"75\">serious words</Log>");
  // "2025-01-31 12:34:56.789 serious  module hello"
  size_t at = run.err.find("serious  module serious words\n");
  ASSERT_NE(at, std::string::npos) << run.err;
  // The stamp has 23 characters and a blank follows it, so 24 must stand before the level word.
  // Without this check the subtraction below could wrap around.
  ASSERT_GE(at, 24u);
  std::string stamp = run.err.substr(at - 24, 24);
  // Fixed positions are compared because the time itself changes: after the year at 4, after the
  // date at 10, and after the 19 characters of date and seconds.
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[19], '.');
}

// The line has to leave standard error as well as reach the file. The entry about unloading shows
// that the file still takes lines at the very end of the run.
TEST_F(FakeModuleCliTest, LogLinesGoToTheLogFileWhenAsked) {
  std::string log = dir_.Path() + "/host.log";
  HostRun run =
      Host({"--log-file", log, "-l", "0", "send", "-"}, "<Log level=\"50\">into the file</Log>");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(Contains(run.err, "into the file"));
  EXPECT_TRUE(Contains(ReadFile(log), "failure  module into the file\n"));
  EXPECT_TRUE(Contains(ReadFile(log), "nkhost module unloaded"));

  run = Host({"--log-file", dir_.Path() + "/no/such/dir/log", "status"});
  // A log file that cannot be opened counts as a usage error, code 2, not as a module failure.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(Contains(run.err, "cannot open log file")) << run.err;
}

TEST_F(FakeModuleCliTest, ScriptsRunInOrderAndStopAtTheFirstFailure) {
  dir_.WriteFile("one.xml", "<Run><Arg>echo</Arg><Arg>one</Arg></Run>");
  dir_.WriteFile("two.xml", "<Run><Arg>echo</Arg><Arg>two</Arg></Run>");
  // The script also covers the syntax: a comment, an empty line, an indented command and a quoted
  // path. The send after status is there to show that it does not run.
  std::string script = dir_.WriteFile("steps.txt",
                                      "# two requests, then a status the stand-in cannot give\n"
                                      "send " +
                                          dir_.Path() +
                                          "/one.xml\n\n"
                                          "  send \"" +
                                          dir_.Path() +
                                          "/two.xml\"\n"
                                          "status\n"
                                          "send " +
                                          dir_.Path() + "/one.xml\n");
  HostRun run = Host({"--raw", "script", script});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // Each outHex value holds the output of one echo, so its place in the host's output tells when
  // that step ran.
  size_t one = run.out.find("outHex=\"6f6e650a\"");
  size_t two = run.out.find("outHex=\"74776f0a\"");
  ASSERT_NE(one, std::string::npos) << run.out;
  ASSERT_NE(two, std::string::npos) << run.out;
  EXPECT_LT(one, two);
  // The search starts one character past the first match, so a hit would mean that the step after
  // the failed status ran.
  EXPECT_EQ(run.out.find("outHex=\"6f6e650a\"", one + 1), std::string::npos);  // not run again
  EXPECT_TRUE(Contains(run.out, "nkhost> status"));
  EXPECT_TRUE(Contains(run.err, "the module did not take the request")) << run.err;

  // The same lines on standard input.
  run = Host({"--raw", "script", "-"},
             "send " + dir_.Path() + "/one.xml\nsend " + dir_.Path() + "/two.xml\n");
  // Without the failing status both steps finish, and the script ends with code 0.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "outHex=\"74776f0a\""));
}

// With wait="0" the request itself returns while sleep goes on for 30 s, far beyond the timeout of
// 1 s. The host must give up with code 4, yet still close and unload the module.
TEST_F(FakeModuleCliTest, ACommandWithoutAnOutcomeInTimeEndsWithTheTimeoutCode) {
  // The program keeps running, so the module never becomes idle.
  HostRun run =
      Host({"--timeout", "1", "send", "-"}, "<Run wait=\"0\"><Arg>sleep</Arg><Arg>30</Arg></Run>");
  EXPECT_EQ(run.exitCode, 4) << run.err;
  EXPECT_TRUE(Contains(run.err, "no outcome within 1 s while waiting for the module to finish"))
      << run.err;
  // The program was stopped at the end.
  EXPECT_TRUE(Contains(ReadFile(dir_.Path() + "/report.txt"), "unload late=")) << run.err;
}

TEST_F(FakeModuleCliTest, TheModuleIsNotQuietWhileItsThreadIsAtWork) {
  // The module's own thread works for a second without a word: the host
  // waits for it, not only for a quiet period of 200 ms.
  HostRun run = Host({"send", "-"}, "<Work ms=\"1000\"/>");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string report = ReadFile(dir_.Path() + "/report.txt");
  // The three report lines must follow each other directly. A host that went by the quiet period
  // alone would close after about 200 ms, and the close line would come before "worked 1000".
  EXPECT_NE(report.find("start\nworked 1000\nclose outstanding=0\n"), std::string::npos) << report;
}

TEST_F(FakeModuleCliTest, TheModuleIsNotQuietUntilItHasTakenTheEndOfItsProgram) {
  // The program ends at once; the module takes a second over its end. The
  // host closes it only after that, not a quiet period of 200 ms after the
  // program's end.
  HostRun run = Host({"send", "-"}, "<Run wait=\"0\" endTakes=\"1000\"><Arg>true</Arg></Run>");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string report = ReadFile(dir_.Path() + "/report.txt");
  // The same proof by order: the end of the program is taken first, and at the close nothing is
  // outstanding.
  EXPECT_NE(report.find("took the end\nclose outstanding=0\n"), std::string::npos) << report;
}

TEST_F(FakeModuleCliTest, OptionsMayFollowTheCommand) {
  const std::string request = "<Log level=\"25\">after the command</Log>";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // in the output
    bool logged;      // the module's line reached standard error
  };
  // Options may stand before or after the "-" operand and take their value as the next word or
  // after an equals sign. The negative value in --log-level=-1 must not be read as another option.
  const std::vector<Case> cases = {
      {{"send", "-", "--raw"}, "<FakeLog threshold=\"25\" sent=\"1\"/>", true},
      {{"send", "-", "-l", "50", "--raw"}, "<FakeLog threshold=\"50\" sent=\"0\"/>", false},
      {{"send", "--log-level=-1", "-", "--raw"}, "<FakeLog threshold=\"-1\" sent=\"1\"/>", true},
      // After "--" every word is the command's.
      {{"--raw", "send", "--", "-"}, "<FakeLog threshold=\"25\" sent=\"1\"/>", true},
  };
  for (const Case& c : cases) {
    HostRun run = Host(c.args, request);
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(Contains(run.out, c.out));
    EXPECT_EQ(Contains(run.err, "after the command"), c.logged);
  }
  // No input: nkhost ends at the usage error without reading any.
  HostRun run = Host({"send", "-", "--", "--raw"});
  // After "--" the word --raw is a second operand of send, which takes exactly one, so the result
  // is a usage error.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(Contains(run.err, "usage: send FILE|-")) << run.err;
}

TEST_F(FakeModuleCliTest, ASecondSigtermStillLetsTheHostCloseTheModuleCleanly) {
  const std::vector<std::string> args = {
      "-m", NKHOST_FAKE_MODULE, "-l", "0", "--quiet-period", "200", "serve"};
  const std::string program = "<Run wait=\"0\"><Arg>sleep</Arg><Arg>60</Arg></Run>\n";
  HostRunOptions options;
  options.env.push_back("NKFAKE_REPORT=" + dir_.Path() + "/report.txt");
  // Both scenarios end in the same checks; closed differs because only the first is sure that the
  // program was running. No --stop-limit is given, so the 20 s are the default. "exiting" comes
  // from the message written when that limit runs out and must be absent.
  auto expectCleanClose = [&](const HostRun& run, const std::string& closed) {
    EXPECT_TRUE(Contains(run.err, "stopping on Terminated: closing the module (at most 20 s)"))
        << run.err;
    EXPECT_FALSE(Contains(run.err, "exiting")) << run.err;
    EXPECT_TRUE(Contains(run.err, "nkhost module unloaded")) << run.err;
    std::string report = ReadFile(dir_.Path() + "/report.txt");
    EXPECT_TRUE(Contains(report, closed)) << report;
    // The leading line break ties the check to whole lines: the worker has returned before the
    // module is unloaded.
    EXPECT_TRUE(Contains(report, "\nworker returned\nunload late=")) << report;
  };
  {
    SCOPED_TRACE("the second one after the first was taken");
    CHostProcess host;
    ASSERT_TRUE(host.Start(args, options));
    host.Write(program);
    // The first signal waits until the program has been started, which is what makes "close
    // outstanding=1" certain.
    EXPECT_TRUE(host.AwaitErr("run 'sleep 60'")) << host.Err();
    host.Signal(SIGTERM);
    // The watch logs this line for its first signal, so the next SIGTERM is counted as the second
    // and gets the "already stopping" message.
    EXPECT_TRUE(host.AwaitErr("stopping on")) << host.Err();
    host.Signal(SIGTERM);
    HostRun run = host.Wait(60);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, "already stopping (Terminated again)")) << run.err;
    expectCleanClose(run, "close outstanding=1");  // the program ran
  }
  {
    // timeout sends SIGTERM to nkhost and then to its process group.
    SCOPED_TRACE("under timeout");
    // The report of the first scenario goes away, so that its lines cannot satisfy the checks of
    // this one.
    unlink((dir_.Path() + "/report.txt").c_str());
    // timeout sends SIGTERM after 3 s and would send SIGKILL 60 s later. That is beyond the host's
    // own limit of 20 s, so the close is not cut short from outside.
    options.prefix = {"/usr/bin/timeout", "-k", "60", "3"};
    HostRun run = RunHost(args, options, program);
    EXPECT_EQ(run.exitCode, 124) << run.err;  // timeout's: the command timed out
    // Whether the program had started by then depends on the machine's load.
    expectCleanClose(run, "close outstanding=");
  }
}

TEST_F(FakeModuleCliTest, AModuleThatDoesNotCloseEndsTheHostAtTheStopLimit) {
  HostRunOptions options;
  options.env = {"NKFAKE_REPORT=" + dir_.Path() + "/report.txt", "NKFAKE_WORKER_STAYS=1"};
  CHostProcess host;
  ASSERT_TRUE(host.Start({"-m", NKHOST_FAKE_MODULE, "--stop-limit", "1", "serve"}, options));
  // Up to 6000 waits of 10 ms, 60 s in all, give the module time to report its start. A signal
  // sent earlier could stop the host before there is a module to close.
  for (int i = 0; i < 6000 && !Contains(ReadFile(dir_.Path() + "/report.txt"), "start\n"); ++i) {
    usleep(10000);
  }
  host.Signal(SIGTERM);
  // A second one once the first is taken (two pending at once are one).
  EXPECT_TRUE(host.AwaitErr("stopping on Terminated")) << host.Err();
  host.Signal(SIGTERM);
  HostRun run = host.Wait(60);
  // The host has to end by its own limit of 1 s, not because the test ran out of patience after 60
  // s.
  EXPECT_FALSE(run.timedOut);
  // The watching thread leaves through _exit with this code, while a clean stop in service mode
  // gives 0.
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_TRUE(Contains(run.err, "already stopping (Terminated again)")) << run.err;
  EXPECT_TRUE(Contains(run.err,
                       "nkhost: the module was not closed within 1 s of the signal: exiting "
                       "without waiting for it"))
      << run.err;
  // The close had begun with no program outstanding, so a running program is not what kept the
  // host from finishing.
  EXPECT_TRUE(Contains(ReadFile(dir_.Path() + "/report.txt"), "close outstanding=0"));
}

// Two good lines and two bad ones go in. The bad ones must be reported without ending the service,
// and the end of input must not end it either.
TEST_F(FakeModuleCliTest, TheServiceTakesCommandsAndXmlLinesUntilItIsStopped) {
  HostRunOptions options;
  options.env.push_back("NKFAKE_REPORT=" + dir_.Path() + "/report.txt");
  dir_.WriteFile("one.xml", "<Run><Arg>echo</Arg><Arg>one</Arg></Run>");
  CHostProcess host;
  ASSERT_TRUE(host.Start(
      {"-m", NKHOST_FAKE_MODULE, "--raw", "-l", "0", "--quiet-period", "200", "serve"}, options));
  host.Write("send " + dir_.Path() + "/one.xml\n");
  host.Write("<Run><Arg>echo</Arg><Arg>two</Arg></Run>\n");
  host.Write("publish 3 1 samba --oplocks maybe\n");
  host.Write("script x\n");
  host.CloseInput();  // the service goes on without input
  // The two bad lines stand next to each other in the input, so their result lines must be
  // neighbours too. Waiting for them also means that the two earlier requests are done.
  EXPECT_TRUE(host.AwaitOut("exit code 2\nnkhost: exit code 2"));
  // The host has seen the end of its input and gone on: the module is still
  // open.
  EXPECT_TRUE(host.AwaitErr("end of standard input: serving the module until stopped"));
  // The report is read while the host still runs; a close line now would mean that the end of
  // input had stopped the service.
  EXPECT_FALSE(Contains(ReadFile(dir_.Path() + "/report.txt"), "close"));
  host.Signal(SIGTERM);
  HostRun run = host.Wait(60);
  // The stop by signal counts as success, although two of the commands ended with code 2.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "outHex=\"6f6e650a\""));
  EXPECT_TRUE(Contains(run.out, "outHex=\"74776f0a\""));
  EXPECT_TRUE(Contains(run.err, "--oplocks takes on or off"));
  EXPECT_TRUE(Contains(run.err, "script cannot run inside"));
  EXPECT_TRUE(Contains(ReadFile(dir_.Path() + "/report.txt"), "close outstanding=0\n"));
}

}  // namespace
}  // namespace testing
}  // namespace nkhost
}  // namespace nk
