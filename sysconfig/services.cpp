// The Samba, tgt and NFS services, the programs the module needs, the owner
// of the configuration files and the versions of the system's tools.
#include <cctype>

#include "host/log.h"
#include "ipc/client.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"
#include "sysconfig/system_config.h"

namespace nk {
namespace {

// Runs a version query; true with its output when it exited with 0.
bool QueryVersion(const char* program, const char* option, std::string& text) {
  ipc::ProgramRun run = ipc::RunProgram({program, option}, ipc::kRunQuery, kLogFailure,
                                        "Failed to get version: %s. Status: %d", program);
  if (!run.started) return false;
  if (run.status != 0) {
    Log(kLogFailure, "Failed to extract version info. Error code: %d", run.status);
    return false;
  }
  text = run.output;
  return true;
}

}  // namespace

void CSystemConfig::SetOwner(const std::string& name, uint32_t uid, uint32_t gid) {
  ownerName = name;
  ownerUid = uid;
  ownerGid = gid;
}

void CSystemConfig::SetSerialNumber(const std::string& text) {
  serialNumber = text;
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char first. "AB12" is stored as "ab12".
  for (char& c : serialNumber) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The two queries are independent: when one fails, its member keeps the earlier value and the
// other is still asked.
void CSystemConfig::QueryVersions() {
  std::string text;
  if (QueryVersion(programs::kLsbRelease, "-sr", text)) {
    osVersion = text;
    Log(kLogDetail, "Got version: %s", osVersion.c_str());
  }
  if (QueryVersion(programs::kTgtadm, "--version", text)) {
    tgtadmVersion = text;
    Log(kLogDetail, "Got tgtadm2 version: %s", tgtadmVersion.c_str());
  }
}

// The order matters: the daemon has to be restarted with exit status 0 before tgt-admin is told to
// update the targets. A failure of either step gives false.
bool CSystemConfig::RestartTgt() {
  int32_t status = -1;
  std::string output;
  if (!RunService(kServiceRestart, programs::kTgtService, status, output) || status != 0) {
    return false;
  }
  return RunTgtAdmin(kTgtUpdate, programs::kAllTargets, status, output) && status == 0;
}

bool CSystemConfig::RestartSamba() {
  int32_t status = -1;
  std::string output;
  return RunService(kServiceRestart, programs::kSambaService, status, output) && status == 0;
}

// The outcome reaches the log and not the caller. A command that could not be run has already been
// logged by RunService.
void CSystemConfig::StartNfsServer() {
  int32_t status = -1;
  std::string output;
  if (!RunService(kServiceStart, programs::kNfsService, status, output)) return;
  if (status != 0) {
    Log(kLogFailure, "An attempt to start service '%s' failed: %s", programs::kNfsService,
        output.c_str());
  } else {
    Log(kLogProgress, "service '%s' started successfully", programs::kNfsService);
  }
}

// Answers from the found flag that the last CheckRequiredBinaries stored, without searching again.
// Until that has run, the entries made by RefreshSystemState say false.
bool CSystemConfig::IsNfsAvailable() const {
  for (const RequiredBinary& entry : requiredBinaries) {
    if (entry.binary == programs::kExportfs && entry.found) return true;
  }
  return false;
}

namespace {

// What is wrong with one required program.
struct BinaryProblem {
  enum Kind { kNotFound, kNotRunning, kNotStarted } kind;
  const RequiredBinary* entry;
  int32_t status;  // of the service's status or start
};

void LogProblem(const BinaryProblem& problem) {
  const char* binary = problem.entry->binary.c_str();
  const char* service = problem.entry->service.c_str();
  switch (problem.kind) {
    case BinaryProblem::kNotFound:
      Log(kLogFailure, "Required binary '%s' not found", binary);
      break;
    case BinaryProblem::kNotRunning:
      Log(kLogFailure,
          "Required binary '%s' is installed, but its service is not running: 'service %s "
          "status' exited with %d",
          binary, service, problem.status);
      break;
    case BinaryProblem::kNotStarted:
      Log(kLogFailure,
          "Required binary '%s' is installed, but its service could not be started: 'service %s "
          "start' exited with %d",
          binary, service, problem.status);
      break;
  }
}

}  // namespace

void CSystemConfig::CheckRequiredBinaries() {
  if (requiredBinaries.empty()) return;
  // Said only when something changed, in the list's order.
  std::vector<BinaryProblem> problems;
  bool changed = false;
  for (RequiredBinary& entry : requiredBinaries) {
    bool wasRunning = entry.running;
    bool found = !FindProgram(entry.binary).empty();
    if (!found) problems.push_back({BinaryProblem::kNotFound, &entry, 0});
    if (found != entry.found) changed = true;
    entry.found = found;
    if (entry.service.empty() || !found) continue;

    int32_t status = -1;
    std::string output;
    if (!RunService(kServiceStatus, entry.service, status, output)) continue;
    if (status != 0) {
      entry.running = false;
      problems.push_back({BinaryProblem::kNotRunning, &entry, status});
    } else if (output.find("running") == std::string::npos) {
      int32_t startStatus = -1;
      std::string startOutput;
      if (RunService(kServiceStart, entry.service, startStatus, startOutput)) {
        if (startStatus == 0) {
          Log(kLogProgress, "service '%s' started successfully", entry.service.c_str());
          entry.running = true;
        } else {
          Log(kLogFailure, "An attempt to start service '%s' failed", entry.service.c_str());
          entry.running = false;
          problems.push_back({BinaryProblem::kNotStarted, &entry, startStatus});
        }
      }
    } else {
      if (!entry.running) Log(kLogProgress, "service %s is running", entry.service.c_str());
      entry.running = true;
    }
    if (entry.running != wasRunning) changed = true;
  }
  if (!changed) return;
  for (const BinaryProblem& problem : problems) LogProblem(problem);
}

}  // namespace nk
