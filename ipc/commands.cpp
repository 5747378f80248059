/*
 * Builds the argument vectors for the mount script, the stat script, fuser and tgt-admin, runs
 * each program to its end through RunProgram, and turns the result into a bool, a status or parsed
 * fields. Operation numbers are looked up in two constant tables that supply both command-line
 * words and message texts. RunProgram itself logs a program that did not start, so callers need
 * not repeat that. The functions share no mutable state, and each run blocks its caller until the
 * program ends.
 */
#include "ipc/commands.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include <boost/regex.hpp>

#include "host/log.h"
#include "ipc/client.h"
#include "ipc/operation_words.h"
#include "ipc/pause.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"

namespace nk {

using ipc::JoinCommand;
using ipc::ProgramRun;
using ipc::RunProgram;

namespace {

const OperationWord kMountScriptWords[] = {
    {kMountQuery, "query"},   {kMountCreate, "create"}, {kMountMount, "mount"},
    {kMountUmount, "umount"}, {kMountRemove, "remove"}, {kMountChangeOwner, "changeowner"},
};

// tgt-admin's operations: the word, and the arguments after "tgt-admin".
struct TgtAdminCommand {
  int op;
  const char* word;
  // What tgt-admin receives, whereas word serves the messages and TgtAdminWord: kTgtShow runs as
  // "-s" but is reported as "show".
  const char* option;
  bool target;  // the target follows the option
  bool force;   // "--force" ends the arguments
};
const TgtAdminCommand kTgtAdminCommands[] = {
    {kTgtReady, "ready", "--ready", true, true},
    {kTgtShow, "show", "-s", false, false},
    {kTgtExecute, "execute", "--execute", false, true},
    {kTgtUpdate, "update", "--update", true, true},
    {kTgtOffline, "offline", "--offline", true, true},
    {kTgtDelete, "delete", "--delete", true, true},
};

const TgtAdminCommand* FindTgtAdminCommand(int op) {
  for (const TgtAdminCommand& command : kTgtAdminCommands) {
    if (command.op == op) return &command;
  }
  return nullptr;
}

// The mount script's argument vector: the script, the word, the user for
// "changeowner", the path.
std::vector<std::string> MountScriptArgv(int op, const std::string& path, const std::string& user) {
  std::vector<std::string> argv{programs::kMountScript, MountScriptWord(op)};
  // No other operation puts the user on the command line, so callers in this file pass an empty
  // string for those.
  if (op == kMountChangeOwner) argv.push_back(user);
  argv.push_back(path);
  return argv;
}

}  // namespace

const char* MountScriptWord(int op) {
  return WordOf(kMountScriptWords, op);
}

const char* TgtAdminWord(int op) {
  const TgtAdminCommand* command = FindTgtAdminCommand(op);
  return command != nullptr ? command->word : "unknown";
}

int32_t RunMountScript(int op, const std::string& path, const std::string& user,
                       std::string& output) {
  std::vector<std::string> argv = MountScriptArgv(op, path, user);
  // The joined text is a temporary that lives until the end of this full expression, so its
  // c_str() stays valid while RunProgram logs with it.
  ProgramRun run = RunProgram(argv, ipc::kRunTool, kLogFailure,
                              "Failed to execute '%s'. Error code: %d", JoinCommand(argv).c_str());
  // Without a start the caller's output keeps its previous content, and the returned status is the
  // client's error code rather than a converted exit status.
  if (run.started) output = run.errors + run.output;
  return run.status;
}

bool CreateMountDirectory(const std::string& path) {
  // Calls RunProgram directly instead of RunMountScript, because a failure here is logged at
  // kLogSerious and the error output is needed apart from the standard output.
  ProgramRun run = RunProgram(MountScriptArgv(kMountCreate, path, std::string()), ipc::kRunTool,
                              kLogSerious, "Failed to execute '%s %s %s'. Error code: %d",
                              programs::kMountScript, "create", path.c_str());
  if (!run.started) return false;
  if (run.status != 0) {
    Log(kLogSerious, "Error running '%s %s %s'. Error code: %d", programs::kMountScript, "create",
        path.c_str(), run.status);
    return false;
  }
  Log(kLogProgress, "Successfully created mount directory '%s'.", path.c_str());
  // What the script said on the way (a filesystem without the immutable
  // attribute, once).
  if (!run.errors.empty()) Log(kLogFailure, "%s", run.errors.c_str());
  return true;
}

bool Unmount(const std::string& path, int attempts, bool killUsers) {
  if (killUsers) {
    std::vector<std::string> argv{programs::kFuser, "-km", path};
    ProgramRun fuser =
        RunProgram(argv, ipc::kRunTool, kLogFailure, "Failed to execute '%s'. Error code: %d",
                   JoinCommand(argv).c_str());
    // fuser also exits nonzero when it finds no process using the path, so this is logged as
    // progress. Whatever fuser's outcome, the unmount below is still tried.
    if (fuser.started && fuser.status != 0) {
      Log(kLogProgress,
          "Either no processes access files on %s or error occurred while trying to kill such "
          "processes.",
          path.c_str());
    } else if (fuser.started) {
      Log(kLogProgress, "Successfully killed processes accessing files on %s.", path.c_str());
    }
  }
  // Zero or a negative count still gives one try.
  if (attempts < 1) attempts = 1;
  for (int attempt = 1;; ++attempt) {
    std::string output;
    int32_t result = RunMountScript(kMountUmount, path, std::string(), output);
    if (result == 0) return true;
    // Tested before the pause so that the last failure returns at once: with attempts = 3, the
    // script runs up to three times with two pauses of a second between the runs.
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
  ProgramRun run = RunProgram({programs::kStatScript, path}, ipc::kRunTool, kLogFailure,
                              "Failed to stat : %s. Status: %d", path.c_str());
  if (!run.started || run.status != 0 || run.output.empty()) return false;
  // Without a line feed, find returns npos and substr keeps the whole text. Output that begins
  // with a line feed yields an empty line and still returns true, which is why PathExists tests
  // the line as well.
  line = run.output.substr(0, run.output.find('\n'));
  return true;
}

}  // namespace

bool PathExists(const std::string& path) {
  std::string line;
  return ReadStatLine(path, line) && !line.empty();
}

// The whole line must match. "/a: b: directory, owner root:root (0:0), mode 755, size 4096" gives
// uid 0, gid 0 and mode 493, which is octal 755; the colon inside the path does no harm because
// the leading ".*" is greedy.
bool ParseStatLine(const std::string& line, PathStatus& status) {
  // The path comes first and may hold anything: the fields are read from the
  // end of the line.
  static const boost::regex kFields(
      ".*: [^,]*, owner .* \\(([0-9]+):([0-9]+)\\), mode ([0-7]+), size [0-9]+");
  boost::smatch fields;
  if (!boost::regex_match(line, fields, kFields)) return false;
  PathStatus parsed;
  const std::string uid = fields[1], gid = fields[2], mode = fields[3];
  // Limits the lengths before converting, so that strtoull and strtoul cannot overflow:
  // 4294967295, the largest 32-bit id, has ten digits.
  if (uid.size() > 10 || gid.size() > 10 || mode.size() > 6) return false;
  unsigned long long id = std::strtoull(uid.c_str(), nullptr, 10);
  unsigned long long group = std::strtoull(gid.c_str(), nullptr, 10);
  // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 is refused instead of being
  // cut to 0 by the cast.
  if (id > UINT32_MAX || group > UINT32_MAX) return false;
  parsed.uid = static_cast<uint32_t>(id);
  parsed.gid = static_cast<uint32_t>(group);
  parsed.mode = static_cast<uint32_t>(std::strtoul(mode.c_str(), nullptr, 8));
  // Assigned only after every check has passed, so a false return leaves the caller's status as it
  // was.
  status = parsed;
  return true;
}

bool StatPath(const std::string& path, PathStatus& status) {
  std::string line;
  return ReadStatLine(path, line) && ParseStatLine(line, status);
}

bool ChangeOwner(const std::string& path, const std::string& user) {
  // A path that is not found counts as success, since there is nothing to change.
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
  // Set before anything can fail: an unsupported operation or a program that did not start leaves
  // -1 and an empty output, not the client's error code.
  status = -1;
  output.clear();
  const TgtAdminCommand* command = FindTgtAdminCommand(op);
  if (command == nullptr) {
    Log(kLogFailure, "Unsupported operation %s for executing 'tgt-admin' on %s. ", "unknown",
        target.c_str());
    return false;
  }
  std::vector<std::string> argv{programs::kTgtAdmin, command->option};
  // The order matters, as the target is the option's argument: kTgtUpdate on T becomes "tgt-admin
  // --update T --force", while kTgtExecute becomes "tgt-admin --execute --force" and uses the
  // target only in the message.
  if (command->target) argv.push_back(target);
  if (command->force) argv.push_back("--force");
  ProgramRun run = RunProgram(argv, ipc::kRunTool, kLogFailure,
                              "Failed to execute 'tgt-admin' --%s on %s. Error code: %d",
                              command->word, target.c_str());
  if (!run.started) return false;
  status = run.status;
  output = run.errors + run.output;
  return true;
}

}  // namespace nk
