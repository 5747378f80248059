// The programs of the system configuration: the helper scripts that read and
// rewrite its files, exportfs and service, with the words of their operations.
#include "sysconfig/script_ops.h"

#include "host/log.h"
#include "ipc/client.h"
#include "ipc/operation_words.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"
#include "sysconfig/system_config.h"

namespace nk {
namespace {

const OperationWord kSmbScriptWords[] = {
    {kSmbReadComments, "readcomments"},
    {kSmbReadConfig, "readconfig"},
    {kSmbCreate, "create"},
    {kSmbAddEntry, "addentry"},
    {kSmbAddComment, "addcomment"},
    {kSmbAddSection, "addsection"},
    {kSmbRename, "rename"},
};

const OperationWord kConfiguratorWords[] = {
    {kConfiguratorRead, "-r"},     {kConfiguratorCreate, "-c"}, {kConfiguratorParameter, "-p"},
    {kConfiguratorTarget, "-t"},   {kConfiguratorLine, "-o"},   {kConfiguratorMove, "-m"},
    {kConfiguratorWithdraw, "-w"},
};

const OperationWord kExportsScriptWords[] = {
    {kExportsCreate, "create"},
    {kExportsAddEntry, "addentry"},
    {kExportsRename, "rename"},
    {kExportsWithdraw, "withdraw"},
};

const OperationWord kExportfsWords[] = {
    {kExportfsReexport, "-ra"},
    {kExportfsList, "-v"},
};

const OperationWord kFstabScriptWords[] = {
    {kFstabRead, "read"},     {kFstabCreate, "create"},     {kFstabAddEntry, "addentry"},
    {kFstabRename, "rename"}, {kFstabWithdraw, "withdraw"},
};

const OperationWord kServiceWords[] = {
    {kServiceStatus, "status"},
    {kServiceStart, "start"},
    {kServiceRestart, "restart"},
};

}  // namespace

const char* SmbScriptWord(int op) {
  return WordOf(kSmbScriptWords, op);
}

const char* ConfiguratorWord(int option) {
  return WordOf(kConfiguratorWords, option);
}

const char* ExportsScriptWord(int op) {
  return WordOf(kExportsScriptWords, op);
}

const char* ExportfsWord(int op) {
  return WordOf(kExportfsWords, op);
}

const char* FstabScriptWord(int op) {
  return WordOf(kFstabScriptWords, op);
}

const char* ServiceWord(int op) {
  return WordOf(kServiceWords, op);
}

bool CSystemConfig::RunHelperScript(const char* script, const char* word,
                                    const std::vector<std::string>& args, bool namesCommand,
                                    bool listing, const ScriptLineHandler& lineHandler) {
  std::vector<std::string> argv{script, word};
  argv.insert(argv.end(), args.begin(), args.end());
  // The targets configurator's messages name the whole command line, the
  // other scripts' the script and its word.
  const std::string command = ipc::JoinCommand(argv);
  ipc::ProgramRun run =
      namesCommand ? ipc::RunProgram(argv, ipc::kRunTool, kLogFailure,
                                     "Failed to start '%s'. Error code: %d", command.c_str())
                   : ipc::RunProgram(argv, ipc::kRunTool, kLogFailure,
                                     "Failed to execute %s %s. Error code: %d", script, word);
  if (!run.started) return false;
  if (run.status != 0) {
    // The scripts print their reason on the error output; a script that
    // printed nothing else is known by that.
    const bool quiet = run.output.find_first_not_of(" \t\n") == std::string::npos;
    const std::string& reason = quiet ? run.errors : run.output;
    if (namesCommand) {
      Log(kLogFailure, "Failed to execute '%s'. Error: %d - '%s'", command.c_str(), run.status,
          reason.c_str());
    } else {
      Log(kLogFailure, "Failed to execute %s %s. Error: %d - %s ", script, word, run.status,
          reason.c_str());
    }
    return false;
  }
  if (listing && lineHandler) ipc::ForEachLine(run.output, lineHandler);
  return true;
}

bool CSystemConfig::RunFstabScript(int op, const std::vector<std::string>& args,
                                   const ScriptLineHandler& lineHandler) {
  return RunHelperScript(programs::kFstabScript, FstabScriptWord(op), args, false, op == kFstabRead,
                         lineHandler);
}

bool CSystemConfig::RunSmbScript(int op, const std::vector<std::string>& args,
                                 const ScriptLineHandler& lineHandler) {
  return RunHelperScript(programs::kSambaScript, SmbScriptWord(op), args, false,
                         op == kSmbReadComments || op == kSmbReadConfig, lineHandler);
}

bool CSystemConfig::RunExportsScript(int op, const std::vector<std::string>& args) {
  return RunHelperScript(programs::kExportsScript, ExportsScriptWord(op), args, false, false,
                         ScriptLineHandler());
}

bool CSystemConfig::RunTargetsConfigurator(int option, const std::vector<std::string>& args,
                                           const ScriptLineHandler& lineHandler) {
  return RunHelperScript(programs::kTargetsConfigurator, ConfiguratorWord(option), args, true,
                         option == kConfiguratorRead, lineHandler);
}

bool CSystemConfig::RunExportfs(int op, int32_t& status, std::string& output) {
  const char* option = ExportfsWord(op);
  ipc::ProgramRun run =
      ipc::RunProgram({programs::kExportfs, option}, ipc::kRunTool, kLogFailure,
                      "Failed to execute %s %s. Error code: %d", programs::kExportfs, option);
  if (!run.started) return false;
  status = run.status;
  output = run.output;
  return true;
}

bool CSystemConfig::RunService(int op, const std::string& service, int32_t& status,
                               std::string& output) {
  const char* word = ServiceWord(op);
  int flags = op == kServiceStatus ? ipc::kRunQuery : ipc::kRunTool;
  ipc::ProgramRun run = ipc::RunProgram({programs::kService, service, word}, flags, kLogFailure,
                                        "Failed to execute %s %s for %s. Error code: %d",
                                        programs::kService, word, service.c_str());
  if (!run.started) return false;
  status = run.status;
  output = run.output;
  return true;
}

}  // namespace nk
