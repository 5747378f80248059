// nkhost under the host check: the reference host passes every check, and a
// host with one fault fails the check that names it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nkhost/tests/host_process.h"

namespace nk {
namespace nkhost {
namespace {

using testing::HostRun;
using testing::HostRunOptions;
using testing::RunHost;

// Both tests run the host with these options. Threshold 25 is the value the log-level check must
// read back, and env reaches the module because it is loaded into the host's own process. The 120
// s limit bounds a host that hangs.
HostRun RunCheck(const std::string& module, const std::vector<std::string>& env) {
  HostRunOptions options;
  options.env = env;
  options.timeoutSeconds = 120;
  return RunHost({"-m", module, "-l", "25", "--time-limit", "1", "--quiet-period", "200", "status"},
                 options);
}

TEST(HostCheckTest, TheReferenceHostPassesEveryCheck) {
  // The program that ignores SIGTERM has to be reported as ended here, so this run is given more
  // patience than the 3 s of the faulty ones.
  HostRun run = RunCheck(NKHOST_HOSTCHECK, {"NK_HOSTCHECK_KILL_SECONDS=20"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const char* checks[] = {
    "Load hands over the callback and the descriptor",
    "Open, the module information (kind 256)",
#if UINTPTR_MAX == 0xFFFFFFFFu
    "records laid out for i386 (HostLoadArgs 16 bytes, HostRequest 184 bytes): the callback "
    "at offset 12 of HostLoadArgs; HostRequest.kind at 24, HostRequest.data at 12",
#else
    "records laid out for x86_64 (HostLoadArgs 24 bytes, HostRequest 192 bytes): the callback "
    "at offset 16 of HostLoadArgs; HostRequest.kind at 32, HostRequest.data at 16",
#endif
    "log-level query (kind 64, subkind 1): threshold 25",
    "log lines at levels 0, 25, 50 and 75 (kind 64)",
    "full status document (kind 256)",
    "operation status document (kind 4)",
    "program /bin/true: started, ended: raw wait status 0, converted 0",
    "program /bin/false (raw wait status 256, exit code 1): started, ended: raw wait status 256, "
    "converted 1",
    "program writing to both streams, with carriage returns",
    "program with a large output, in messages of at most 65,536 bytes",
    "program that cannot be started: could not start, error 2",
    "three programs at once, each with its own output",
    "program that outlives its time limit and ignores SIGTERM: ended after",
    "framing of every channel message",
    "request ids of the answers",
    "answers come from the host's own threads",
  };
  // Each text is the start of a pass line, since measured values may follow, as after "ended
  // after". EXPECT instead of ASSERT lets one run name each missing line.
  for (const char* check : checks) {
    EXPECT_NE(run.err.find(std::string("host check: pass ") + check), std::string::npos)
        << check << "\n"
        << run.err;
  }
  EXPECT_EQ(run.err.find("host check: FAIL"), std::string::npos) << run.err;
  // The comma and blank before the 0 keep a count such as "10 failed" from matching.
  EXPECT_NE(run.err.find(" passed, 0 failed\n"), std::string::npos) << run.err;
  // The final document, which nkhost prints as it came.
  EXPECT_NE(run.out.find("<HostCheck ID=\"4456448\" Passed=\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Failed=\"0\""), std::string::npos) << run.out;
}

// The shim stands between the same host and the same host check, so the fault is the only
// difference from the test above. The texts carry the values it produces: /bin/false ends with raw
// status 256, which is 1 << 8, and the shim turns it into 1; the threshold 25 moves from the
// result's value to its version at offset 4.
TEST(HostCheckTest, AHostWithOneFaultFailsTheCheckThatNamesIt) {
  // The last entry exists only in 64-bit builds: with i386 records, offset 12 is where the
  // callback belongs.
  struct Case {
    const char* fault;
    const char* failure;  // the start of the FAIL line
  } cases[] = {
    {"exit-code-as-status",
     "FAIL program /bin/false (raw wait status 256, exit code 1): the end message carries 1, "
     "the exit code; it carries the raw wait status"},
    {"size-without-header",
     "FAIL framing of every channel message: a type 1 (standard output) message's size field "
     "says"},
    {"swapped-streams",
     "FAIL program writing to both streams, with carriage returns: the streams are swapped"},
    {"carriage-returns-dropped",
     "FAIL program writing to both streams, with carriage returns: the host dropped the "
     "carriage returns of standard output"},
    {"unconfirmed-kill",
     "FAIL program that outlives its time limit and ignores SIGTERM: no end message within 3 "
     "s"},
    {"start-failure-as-exit",
     "FAIL program that cannot be started: a program that does not exist was reported as "
     "started"},
    {"answer-inside-callback",
     "FAIL answers come from the host's own threads: 9 answers were handed over inside the "
     "callback that carried the execution request"},
    {"threshold-at-offset-4",
     "FAIL log-level query (kind 64, subkind 1): the host wrote into the result's size or "
     "version (offsets 0 and 4: now 12 and 25)"},
#if UINTPTR_MAX > 0xFFFFFFFFu
    {"callback-at-offset-12",
     "FAIL records laid out for x86_64 (HostLoadArgs 24 bytes, HostRequest 192 bytes): the "
     "callback is at offset 12 of HostLoadArgs, where the i386 layout has it; on x86_64 "
     "HostLoadArgs.callback is at offset 16"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The 3 s are part of the text expected for unconfirmed-kill, whose end message is dropped by
    // the shim; they also bound the wait for it.
    HostRun run = RunCheck(NKHOST_FAULT_SHIM,
                           {std::string("NKSHIM_MODULE=") + NKHOST_HOSTCHECK,
                            std::string("NKSHIM_FAULT=") + c.fault, "NK_HOSTCHECK_KILL_SECONDS=3"});
    EXPECT_NE(run.err.find(std::string("host check: ") + c.failure), std::string::npos) << run.err;
    // A FAIL line alone is not enough: the summary must count the failure too.
    EXPECT_EQ(run.err.find(" passed, 0 failed\n"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace nkhost
}  // namespace nk
