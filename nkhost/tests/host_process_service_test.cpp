// The host's process service, driven by the stand-in module: what reaches
// the module of each program it asks to run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "nkhost/tests/host_process.h"

namespace nk {
namespace nkhost {
namespace testing {
namespace {

using Attributes = std::map<std::string, std::string>;

// Covers element text only, since quotes pass unchanged: "echo err >&2" becomes "echo err
// &gt;&amp;2".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The attributes are inserted as they stand, so the caller writes the quotes, as in mode="2". Each
// argument gets its own element, which keeps blanks and empty arguments intact: {"printf", ""}
// becomes <Run><Arg>printf</Arg><Arg></Arg></Run>.
std::string RunRequest(const std::vector<std::string>& argv, const std::string& attributes = "") {
  std::string xml = "<Run" + (attributes.empty() ? "" : " " + attributes) + ">";
  for (const std::string& arg : argv) xml += "<Arg>" + Escape(arg) + "</Arg>";
  return xml + "</Run>";
}

// The attributes of the first element `name` printed on the host's output.
Attributes Element(const std::string& out, const std::string& name) {
  Attributes attributes;
  size_t start = out.find("<" + name);
  if (start == std::string::npos) return attributes;
  // Only the rest of this line is parsed, so the element has to be complete on one line. A missing
  // or unparsable element gives an empty map, and looking up an attribute in it then yields an
  // empty string.
  size_t end = out.find('\n', start);
  std::string text = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
  tinyxml2::XMLDocument document;
  if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) return attributes;
  for (const tinyxml2::XMLAttribute* a = document.RootElement()->FirstAttribute(); a != nullptr;
       a = a->Next()) {
    attributes[a->Name()] = a->Value();
  }
  return attributes;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 127 from becoming negative table indexes. "a\r\n" gives
  // "610d0a".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The product wraps modulo 2^64, as unsigned arithmetic does. The result is compared with the
// module's outHash, so the constants and the order of xor and multiply must agree on both sides.
uint64_t Hash(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The framework builds a new fixture for each test, so the request and report files start out
// absent. A second Send within one test overwrites request.xml.
class ProcessServiceTest : public ::testing::Test {
 protected:
  // Sends one request to the stand-in module and returns the host's run.
  HostRun Send(const std::string& request, std::vector<std::string> options = {}) {
    std::string file = dir_.WriteFile("request.xml", request);
    std::vector<std::string> args = {"-m", NKHOST_FAKE_MODULE, "--raw", "--quiet-period", "200"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("send");
    args.push_back(file);
    HostRunOptions run;
    // Report reads this same path after the run.
    run.env.push_back("NKFAKE_REPORT=" + dir_.Path() + "/report.txt");
    return RunHost(args, run);
  }

  Attributes Result(const HostRun& run) { return Element(run.out, "FakeResult"); }
  std::string Report() { return ReadFile(dir_.Path() + "/report.txt"); }

  CTempDir dir_;
};

TEST_F(ProcessServiceTest, LargeOutputArrivesWholeInPiecesThatFitAMessage) {
  // About 230 KB: several messages of the largest payload.
  HostRun run = Send(RunRequest({"seq", "1", "40000"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string expected;
  // The lines add up to 18 + 270 + 3600 + 45000 + 180006 = 228894 bytes, which needs at least four
  // pieces of up to 65520 bytes.
  for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\n";
  Attributes result = Result(run);
  EXPECT_EQ(result["outBytes"], std::to_string(expected.size()));
  EXPECT_EQ(result["outHash"], std::to_string(Hash(expected)));
  EXPECT_EQ(result["errBytes"], "0");
  EXPECT_LE(std::stoul(result["maxPiece"]), 65520u);
  EXPECT_GT(std::stoul(result["maxPiece"]), 0u);
  // Started first, ended last, output in between.
  std::string order = result["order"];
  // The blank in "3 " and " 5" makes sure that a whole entry is matched and not one digit of a
  // longer number.
  EXPECT_EQ(order.substr(0, 2), "3 ");
  EXPECT_EQ(order.substr(order.size() - 2), " 5");
  EXPECT_EQ(order.find('2'), std::string::npos);
  EXPECT_EQ(result["status"], "0");
  EXPECT_NE(result["startValue"], "0");  // the process id
  EXPECT_EQ(result["insideSend"], "0");
}

TEST_F(ProcessServiceTest, OutputBytesAndBothStreamsPassUnchanged) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
  };
  // The case with a zero byte passes its length of 3 explicitly, because a plain literal would end
  // at that byte. The outputs are compared in hexadecimal, as an XML attribute cannot carry such
  // bytes.
  const std::vector<Case> cases = {
      {"printf 'a\\r\\nb\\r\\n'", "a\r\nb\r\n", ""},
      {"echo out; echo err >&2", "out\n", "err\n"},
      {"printf '\\000x\\001'", std::string("\0x\1", 3), ""},
      {"true", "", ""},
      // Standard input is /dev/null: cat ends at once.
      {"cat; echo done", "done\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    HostRun run = Send(RunRequest({"sh", "-c", c.script}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Attributes result = Result(run);
    EXPECT_EQ(result["outHex"], Hex(c.out));
    EXPECT_EQ(result["errHex"], Hex(c.err));
    EXPECT_EQ(result["ended"], "1");
  }
}

TEST_F(ProcessServiceTest, TheRawWaitStatusReachesTheModule) {
  struct Case {
    std::string script;
    int status;
  };
  // A wait status holds the exit code in bits 8 to 15, so exit 3 arrives as 768 and exit 255 as
  // 65280. Death by a signal puts the signal number in the low bits, so SIGKILL arrives as 9. $$
  // is the shell's own id, so the shell that the host started is what dies.
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3 << 8},
      {"exit 255", 255 << 8},
      {"kill -9 $$", SIGKILL},
      {"kill -TERM $$", SIGTERM},
      // A shell started by the host does not inherit its blocked signals.
      {"kill -INT $$", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    HostRun run = Send(RunRequest({"sh", "-c", c.script}));
    // The program's failure is a result to pass on; the host itself still succeeds.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Attributes result = Result(run);
    EXPECT_EQ(result["status"], std::to_string(c.status));
    EXPECT_EQ(result["ended"], "1");
  }
}

TEST_F(ProcessServiceTest, AProgramThatCannotStartIsReportedWithItsErrno) {
  std::string plain = dir_.WriteFile("not-executable", "#!/bin/sh\n", false);
  struct Case {
    std::string program;
    int error;
  };
  // A name with a slash is taken as a path and a bare name is looked up in PATH; both end in
  // ENOENT. A file without any execute bit and a directory give EACCES even for root.
  const std::vector<Case> cases = {
      {"/nonexistent/program", ENOENT},
      {"nkhost-no-such-program-in-path", ENOENT},
      {plain, EACCES},
      {dir_.Path(), EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    HostRun run = Send(RunRequest({c.program}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Attributes result = Result(run);
    EXPECT_EQ(result["failed"], "1");
    EXPECT_EQ(result["started"], "0");
    EXPECT_EQ(result["error"], std::to_string(c.error));
    // The whole text is "4": a failed start brings this single report, with no 3 before it and no
    // 5 after it.
    EXPECT_EQ(result["order"], "4");
    EXPECT_NE(run.err.find("cannot start"), std::string::npos) << run.err;
  }
}

TEST_F(ProcessServiceTest, TheArgumentVectorFollowsTheLeadingStringsOfTheMode) {
  // Mode bit 8 and 16 each put a string with its zero byte before the
  // arguments; the host must skip exactly those.
  const std::vector<std::string> modes = {"mode=\"2\"", "mode=\"12\" first=\"x\"",
                                          "mode=\"24\" first=\"first\" second=\"second\"",
                                          "mode=\"16\" second=\"\""};
  // 2 has neither bit, 12 is 8 + 4 and carries only the first string, 24 is 8 + 16 and carries
  // both. 16 carries only the second, whose empty text still takes up one zero byte.
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    // Skipping one string too few would take a leading string as the program, and one too many
    // would take "%s|%s". The blank in "a b" shows that arguments are not split again.
    HostRun run = Send(RunRequest({"printf", "%s|%s", "a b", ""}, mode));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Attributes result = Result(run);
    EXPECT_EQ(result["outHex"], Hex("a b|"));
    EXPECT_EQ(result["status"], "0");
  }
}

TEST_F(ProcessServiceTest, MalformedExecutionRequestsAreRefused) {
  // Mode 8 without the zero byte of its string; an empty program name.
  const std::vector<std::string> requests = {"<Run mode=\"8\" rawPayload=\"6c73\"/>",
                                             "<Run mode=\"2\" rawPayload=\"\"/>",
                                             "<Run mode=\"2\" rawPayload=\"002d6c\"/>"};
  // These are written by hand because RunRequest can only build Arg elements. The last payload
  // begins with 00, so the name in front of the first zero byte is empty.
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    HostRun run = Send(request);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Result(run)["refused"], "1");
    EXPECT_NE(run.err.find("refused a channel message"), std::string::npos) << run.err;
  }
}

TEST_F(ProcessServiceTest, AProgramOverTheTimeLimitIsKilledAndItsEndReported) {
  // exec turns the shell into sleep, so the kill leaves no child behind that holds the output
  // open. The 60 seconds exceed the limit of 1 but stay below the 120 that RunHost allows by
  // default.
  HostRun run = Send(RunRequest({"sh", "-c", "echo before; exec sleep 60"}), {"--time-limit", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Attributes result = Result(run);
  EXPECT_EQ(result["status"], std::to_string(SIGKILL));
  // What the program printed before it was killed must still arrive.
  EXPECT_EQ(result["outHex"], Hex("before\n"));
  EXPECT_NE(run.err.find("ran longer than the time limit of 1 s: killed"), std::string::npos)
      << run.err;
}

TEST_F(ProcessServiceTest, TheEndIsReportedWhenSomethingStartedKeepsTheOutputOpen) {
  // The program ends at once; the process it left behind holds its output
  // for a minute. The module must still learn of the end.
  // The process left behind is ended afterwards: it must not outlive the
  // test (in a chroot it would keep the root's /dev busy).
  std::string pidFile = dir_.Path() + "/left.pid";
  HostRun run =
      Send(RunRequest({"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; echo started"}));
  std::string left = ReadFile(pidFile);
  if (!left.empty()) kill(std::atoi(left.c_str()), SIGKILL);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Attributes result = Result(run);
  EXPECT_EQ(result["ended"], "1");
  EXPECT_EQ(result["status"], "0");
  EXPECT_EQ(result["outHex"], Hex("started\n"));
}

TEST_F(ProcessServiceTest, CloseWhileAProgramRunsStopsItAndUnloadsTheModule) {
  std::string pidFile = dir_.Path() + "/pid";
  HostRunOptions options;
  options.env.push_back("NKFAKE_REPORT=" + dir_.Path() + "/report.txt");
  CHostProcess host;
  ASSERT_TRUE(
      host.Start({"-m", NKHOST_FAKE_MODULE, "--raw", "--quiet-period", "200", "serve"}, options));
  host.Write(RunRequest({"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 60"}, "wait=\"0\"") +
             "\n");
  pid_t pid = 0;
  for (int i = 0; i < 6000 && pid == 0; ++i) {
    std::string text = ReadFile(pidFile);
    if (!text.empty() && text.back() == '\n') pid = std::atoi(text.c_str());
    if (pid == 0) usleep(10000);
  }
  ASSERT_GT(pid, 0) << host.Err();
  EXPECT_EQ(kill(pid, 0), 0);
  host.Signal(SIGTERM);
  HostRun run = host.Wait(60);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The program was stopped: it is gone, not left behind.
  EXPECT_NE(kill(pid, 0), 0);
  std::string report = Report();
  EXPECT_NE(report.find("close outstanding=1\n"), std::string::npos) << report;
  EXPECT_LT(report.find("close"), report.find("unload"));
  EXPECT_EQ(report.find("inbound after unload"), std::string::npos) << report;
}

TEST_F(ProcessServiceTest, TheModuleIsLoadedOpenedStartedClosedAndUnloadedInOrder) {
  HostRun run = Send(RunRequest({"true"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Comparing the whole report makes an extra, missing or swapped line fail, including a worker
  // that returns only after the unload.
  EXPECT_EQ(Report(), "load\nopen\nstart\nclose outstanding=0\nworker returned\nunload late=0\n");
  // The module-information document of Open.
  EXPECT_NE(run.out.find("<Modules><Module Name=\"Fake\""), std::string::npos) << run.out;
}

TEST_F(ProcessServiceTest, ProgramsRunSideBySide) {
  // The first program waits for a file the second one creates: both end
  // only when they run at the same time.
  std::string flag = dir_.Path() + "/flag";
  // The first program looks for the flag up to 200 times, 0.05 s apart, so for about 10 seconds;
  // the second creates it after 0.2 s. Run one after the other, the first would give up and print
  // "alone".
  HostRun run =
      Send("<Batch>" +
           RunRequest({"sh", "-c",
                       "i=0; while [ ! -e " + flag +
                           " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                           "if [ -e " +
                           flag + " ]; then echo first; else echo alone; fi"}) +
           RunRequest({"sh", "-c", "sleep 0.2; touch " + flag + "; echo second"}) + "</Batch>");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Attributes first = Result(run);
  EXPECT_EQ(first["outHex"], Hex("first\n"));
  // Result stops at the first element, so the second program's output is looked up in the raw
  // text.
  EXPECT_NE(run.out.find("outHex=\"" + Hex("second\n") + "\""), std::string::npos) << run.out;
}

}  // namespace
}  // namespace testing
}  // namespace nkhost
}  // namespace nk
