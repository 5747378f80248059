// nkhost: the reference host of the network storage module.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "nkhost/activity.h"
#include "nkhost/command_runner.h"
#include "nkhost/document_printer.h"
#include "nkhost/document_store.h"
#include "nkhost/host_command.h"
#include "nkhost/host_options.h"
#include "nkhost/host_session.h"
#include "nkhost/log_sink.h"
#include "nkhost/signal_watch.h"

using namespace nk::nkhost;

namespace {

int Usage(const std::string& message) {
  std::fprintf(stderr, "nkhost: %s\nTry 'nkhost --help'.\n", message.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  std::string error;
  if (!ParseHostOptions(argc, argv, options, error)) return Usage(error);
  if (options.version) {
    std::fputs(VersionText().c_str(), stdout);
    return kExitOk;
  }
  if (options.help || (!options.command.empty() && options.command[0] == "help")) {
    // "nkhost COMMAND --help" and "nkhost help COMMAND" show that command.
    size_t named = !options.command.empty() && options.command[0] == "help" ? 1 : 0;
    std::string text;
    if (options.command.size() > named) text = CommandHelpText(options.command[named]);
    std::fputs((text.empty() ? HelpText() : text).c_str(), stdout);
    return kExitOk;
  }
  if (options.command.empty()) return Usage("no command given");

  // Everything the command needs is checked before the module is loaded.
  HostCommand command;
  CommandContext context;
  context.baseDir = options.originalDir;
  if (!ParseHostCommand(options.command, context, command, error)) return Usage(error);

  CLogSink log;
  log.SetThreshold(options.logThreshold);
  if (!options.logFile.empty() && !log.OpenFile(options.logFile, error)) return Usage(error);

  CActivity activity;
  CSignalWatch signals(activity, log, std::chrono::seconds(options.stopLimitSeconds));
  signals.Start();
  CDocumentStore documents;
  CDocumentPrinter printer(options.raw, options.allDocuments);
  CHostSession session(options, log, activity, documents, printer);
  if (!session.Start(error)) {
    std::fprintf(stderr, "nkhost: %s\n", error.c_str());
    session.Stop();
    signals.Stop();
    return kExitModule;
  }
  CCommandRunner runner(options, session, activity, documents, printer, log);
  int code = runner.Run(command);
  if (command.kind == CommandKind::kServe && code == kExitOk) {
    log.Host(kLevelProgress, "stopping the module");
  }
  bool clean = session.Stop();
  signals.Stop();
  std::fflush(stdout);
  if (!clean) {
    // The module's code is still running: leave without running its static
    // destructors.
    std::fflush(stderr);
    _exit(kExitModule);
  }
  return code;
}
