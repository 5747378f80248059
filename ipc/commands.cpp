#include "ipc/commands.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include <boost/regex.hpp>

#include "host/log.h"
#include "ipc/client.h"
#include "ipc/pause.h"
#include "ipc/program_names.h"

namespace nk {

using ipc::ClientPtr;
using ipc::ConvertStatus;
using ipc::JoinCommand;
using ipc::RunCommand;

const char* MountScriptWord(int op) {
  switch (op) {
    case kMountQuery:
      return "query";
    case kMountCreate:
      return "create";
    case kMountMount:
      return "mount";
    case kMountUmount:
      return "umount";
    case kMountRemove:
      return "remove";
    case kMountChangeOwner:
      return "changeowner";
    default:
      return "unknown";
  }
}

const char* TgtAdminWord(int op) {
  switch (op) {
    case kTgtReady:
      return "ready";
    case kTgtShow:
      return "show";
    case kTgtExecute:
      return "execute";
    case kTgtUpdate:
      return "update";
    case kTgtOffline:
      return "offline";
    case kTgtDelete:
      return "delete";
    default:
      return "unknown";
  }
}

int32_t RunMountScript(int op, const std::string& path, const std::string& user,
                       std::string& output) {
  std::vector<std::string> argv{programs::kMountScript, MountScriptWord(op)};
  if (op == kMountChangeOwner) argv.push_back(user);
  argv.push_back(path);
  ClientPtr script = RunCommand(argv, ipc::kRunTool);
  if (script->state() == ipc::kFailed) {
    int32_t value = script->WaitForExit();
    Log(kLogFailure, "Failed to execute '%s'. Error code: %d", JoinCommand(argv).c_str(), value);
    return value;
  }
  int32_t status = ConvertStatus(script->WaitForExit());
  output = script->GetOutput(1) + script->GetOutput(0);
  return status;
}

bool CreateMountDirectory(const std::string& path) {
  std::vector<std::string> argv{programs::kMountScript, "create", path};
  ClientPtr script = RunCommand(argv, ipc::kRunTool);
  if (script->state() == ipc::kFailed) {
    Log(kLogSerious, "Failed to execute '%s %s %s'. Error code: %d", programs::kMountScript,
        "create", path.c_str(), script->WaitForExit());
    return false;
  }
  int32_t status = ConvertStatus(script->WaitForExit());
  if (status != 0) {
    Log(kLogSerious, "Error running '%s %s %s'. Error code: %d", programs::kMountScript, "create",
        path.c_str(), status);
    return false;
  }
  Log(kLogProgress, "Successfully created mount directory '%s'.", path.c_str());
  return true;
}

bool Unmount(const std::string& path, int attempts, bool killUsers) {
  if (killUsers) {
    std::vector<std::string> argv{programs::kFuser, "-km", path};
    ClientPtr fuser = RunCommand(argv, ipc::kRunTool);
    if (fuser->state() == ipc::kFailed) {
      Log(kLogFailure, "Failed to execute '%s'. Error code: %d", JoinCommand(argv).c_str(),
          fuser->WaitForExit());
    } else if (ConvertStatus(fuser->WaitForExit()) != 0) {
      Log(kLogProgress,
          "Either no processes access files on %s or error occurred while trying to kill such "
          "processes.",
          path.c_str());
    } else {
      Log(kLogProgress, "Successfully killed processes accessing files on %s.", path.c_str());
    }
  }
  if (attempts < 1) attempts = 1;
  for (int attempt = 1;; ++attempt) {
    std::string output;
    int32_t result = RunMountScript(kMountUmount, path, std::string(), output);
    if (result == 0) return true;
    if (attempt >= attempts) {
      Log(kLogFailure, "Got an error while execute %s %s %s. Error code: %d",
          programs::kMountScript, "umount", path.c_str(), result);
      return false;
    }
    Pause(std::chrono::seconds(1));
  }
}

namespace {

// The first line the stat script prints for the path; false when it could
// not run, failed or printed none.
bool ReadStatLine(const std::string& path, std::string& line) {
  ClientPtr script = RunCommand({programs::kStatScript, path}, ipc::kRunTool);
  if (script->state() == ipc::kFailed) {
    Log(kLogFailure, "Failed to stat : %s. Status: %d", path.c_str(), script->WaitForExit());
    return false;
  }
  if (ConvertStatus(script->WaitForExit()) != 0) return false;
  return script->ReadLine(0, line);
}

}  // namespace

bool PathExists(const std::string& path) {
  std::string line;
  return ReadStatLine(path, line) && !line.empty();
}

bool ParseStatLine(const std::string& line, PathStatus& status) {
  // The path comes first and may hold anything: the fields are read from the
  // end of the line.
  static const boost::regex kFields(
      ".*: [^,]*, owner .* \\(([0-9]+):([0-9]+)\\), mode ([0-7]+), size [0-9]+");
  boost::smatch fields;
  if (!boost::regex_match(line, fields, kFields)) return false;
  PathStatus parsed;
  const std::string uid = fields[1], gid = fields[2], mode = fields[3];
  if (uid.size() > 10 || gid.size() > 10 || mode.size() > 6) return false;
  unsigned long long id = std::strtoull(uid.c_str(), nullptr, 10);
  unsigned long long group = std::strtoull(gid.c_str(), nullptr, 10);
  if (id > UINT32_MAX || group > UINT32_MAX) return false;
  parsed.uid = static_cast<uint32_t>(id);
  parsed.gid = static_cast<uint32_t>(group);
  parsed.mode = static_cast<uint32_t>(std::strtoul(mode.c_str(), nullptr, 8));
  status = parsed;
  return true;
}

bool StatPath(const std::string& path, PathStatus& status) {
  std::string line;
  return ReadStatLine(path, line) && ParseStatLine(line, status);
}

bool ChangeOwner(const std::string& path, const std::string& user) {
  if (!PathExists(path)) {
    Log(kLogProgress, "ChangeOwner: file '%s' is not found.", path.c_str());
    return true;
  }
  std::string output;
  if (RunMountScript(kMountChangeOwner, path, user, output) != 0) {
    Log(kLogFailure, "Failed to change owner of mount point %s - %s", path.c_str(), output.c_str());
    return false;
  }
  return true;
}

bool RunTgtAdmin(int op, const std::string& target, int32_t& status, std::string& output) {
  status = -1;
  output.clear();
  std::vector<std::string> argv{programs::kTgtAdmin};
  switch (op) {
    case kTgtReady:
      argv.insert(argv.end(), {"--ready", target, "--force"});
      break;
    case kTgtShow:
      argv.push_back("-s");
      break;
    case kTgtExecute:
      argv.insert(argv.end(), {"--execute", "--force"});
      break;
    case kTgtUpdate:
      argv.insert(argv.end(), {"--update", target, "--force"});
      break;
    case kTgtOffline:
      argv.insert(argv.end(), {"--offline", target, "--force"});
      break;
    case kTgtDelete:
      argv.insert(argv.end(), {"--delete", target, "--force"});
      break;
    default:
      Log(kLogFailure, "Unsupported operation %s for executing 'tgt-admin' on %s. ", "unknown",
          target.c_str());
      return false;
  }
  ClientPtr tool = RunCommand(argv, ipc::kRunTool);
  if (tool->state() == ipc::kFailed) {
    Log(kLogFailure, "Failed to execute 'tgt-admin' --%s on %s. Error code: %d", TgtAdminWord(op),
        target.c_str(), tool->WaitForExit());
    return false;
  }
  status = ConvertStatus(tool->WaitForExit());
  output = tool->GetOutput(1) + tool->GetOutput(0);
  return true;
}

}  // namespace nk
