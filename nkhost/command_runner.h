// Runs the host's commands against a started module: builds the request,
// waits until the module has finished with it and judges the outcome from
// the documents it sent.
#ifndef NKHOST_COMMAND_RUNNER_H
#define NKHOST_COMMAND_RUNNER_H

#include <string>
#include <vector>

#include "nkhost/activity.h"
#include "nkhost/document_printer.h"
#include "nkhost/document_store.h"
#include "nkhost/host_command.h"
#include "nkhost/host_options.h"
#include "nkhost/host_session.h"
#include "nkhost/log_sink.h"
#include "nkhost/request_plan.h"

namespace nk {
namespace nkhost {

class CCommandRunner {
 public:
  CCommandRunner(const HostOptions& options, CHostSession& session, CActivity& activity,
                 CDocumentStore& documents, CDocumentPrinter& printer, CLogSink& log)
      : options_(options),
        session_(session),
        activity_(activity),
        documents_(documents),
        printer_(printer),
        log_(log) {}

  // Returns the exit code of the command.
  int Run(const HostCommand& command);

 private:
  // What a request must show in the module's full status afterwards, beyond
  // what its plan says.
  struct Checks {
    bool sambaNamesIgnoreCase = true;
    std::vector<std::string> removedTgt;
    std::vector<std::string> removedSamba;
  };

  int RunRequest(const std::string& text, const RequestPlan& plan, const Checks& checks,
                 Clock::time_point deadline, bool settle);
  int RunGlobal(const HostCommand& command, Clock::time_point deadline);
  int RunSerial(Clock::time_point deadline);
  int RunScript(const HostCommand& command);
  int RunServe();
  int RunLine(const std::string& line);

  // Waits until the module is quiet; an exit code when it is not.
  int Settle(Clock::time_point deadline);
  // Asks for the full status and returns the module's answer.
  int CurrentStatus(Clock::time_point deadline, FullStatus& status);
  int WaitResultCode(WaitResult result, const std::string& what);
  void Fail(const std::string& message);

  const HostOptions& options_;
  CHostSession& session_;
  CActivity& activity_;
  CDocumentStore& documents_;
  CDocumentPrinter& printer_;
  CLogSink& log_;
  bool serving_ = false;
};

}  // namespace nkhost
}  // namespace nk

#endif
