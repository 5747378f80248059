// The host check: exercises the host through the module's entry points and
// callback without touching any disk or file. It logs at each level, asks
// for the threshold, sends a document of each kind, runs harmless programs
// through the host's process service and checks every message that comes
// back against the channel protocol, then reports a row per check as log
// lines and as a final document, ending with "N passed, M failed".
#ifndef NK_HOSTCHECK_HOST_CHECK_H
#define NK_HOSTCHECK_HOST_CHECK_H

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "hostcheck/check_table.h"
#include "hostcheck/guarded_call.h"
#include "hostcheck/host_channel.h"
#include "hostcheck/program_runner.h"
#include "hostcheck/run_check.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace nk {
namespace hostcheck {

struct HostCheckSettings {
  std::chrono::milliseconds answerWait{10000};  // for the answer to an execution request
  std::chrono::milliseconds endWait{30000};     // for the end of a program
  std::chrono::seconds killWait{30};            // for the host to end a program past its time limit
};

// The defaults; NK_HOSTCHECK_KILL_SECONDS sets killWait (1 to 3600).
HostCheckSettings SettingsFromEnvironment();

// What the entry points saw before the checks began.
struct LifecycleFacts {
  bool loadArguments = false;      // Load got its arguments with a callback
  bool descriptor = false;         // and a descriptor to fill
  bool opened = false;             // Open came, after Load
  size_t callbackOffset = 0;       // where the callback was found in HostLoadArgs
  bool callbackMisplaced = false;  // found at the other ABI's offset only
  CallOutcome moduleInformation;
};

// One program the check runs, and what the host must report of it.
struct ProgramCase {
  std::string name;
  std::vector<std::string> argv;
  int flags = 0;
  RunExpectation expected;
};

class CHostCheck {
 public:
  CHostCheck(CHostChannel& channel, CProgramRunner& runner, const HostCheckSettings& settings,
             const std::atomic<bool>& closing);

  // Every check in turn, then the report.
  void Run(const LifecycleFacts& facts);
  const CCheckTable& Table() const { return table_; }

 private:
  void CheckLifecycle(const LifecycleFacts& facts);
  void CheckLayout(const LifecycleFacts& facts);
  void CheckLogLevelQuery();
  void CheckLogLines();
  void CheckDocuments();
  void CheckProgram(const ProgramCase& program);
  void CheckProgramsAtOnce();
  void CheckTimeLimit();
  void CheckChannel();
  void Report();

  // The problems of a program whose start was answered (client not null).
  std::vector<std::string> RunProblems(const ipc::ClientPtr& client, const RunExpectation& expected,
                                       bool ended);
  // A start the host did not answer: later programs are not run.
  std::string NoAnswer();
  bool Closing() const { return closing_.load(); }

  CHostChannel& channel_;
  CProgramRunner& runner_;
  HostCheckSettings settings_;
  const std::atomic<bool>& closing_;
  CCheckTable table_;
  bool unanswered_ = false;
};

// The programs run one after the other.
std::vector<ProgramCase> ProgramCases();

// The full status the host check sends and answers requests with: no disks.
void BuildEmptyFullStatus(tinyxml2::XMLDocument& document);

}  // namespace hostcheck
}  // namespace nk

#endif
