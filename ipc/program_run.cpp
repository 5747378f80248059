/*
 * Runs a program synchronously, gathering its status and both outputs into one ProgramRun, and
 * splits such text into lines.
 */
#include "ipc/program_run.h"

#include "ipc/channel.h"
#include "ipc/client.h"

namespace nk {
namespace ipc {

const char kNotRunClosing[] = "Not run, the module is closing: ";

ProgramRun RunProgram(const std::vector<std::string>& argv, int flags) {
  ProgramRun run;
  ClientPtr program = RunCommand(argv, flags);
  if (program->state() == kFailed) {
    // Left unconverted, because ConvertStatus would swap the bytes of an error code.
    run.status = program->WaitForExit();
    run.closing = CChannel::Instance().Closed();
    return run;
  }
  run.started = true;
  run.status = ConvertStatus(program->WaitForExit());
  run.output = program->TakeOutput(0);
  run.errors = program->TakeOutput(1);
  return run;
}

void ForEachLine(const std::string& text, const std::function<bool(const std::string&)>& handler) {
  size_t start = 0;
  while (start < text.size()) {
    size_t feed = text.find('\n', start);
    size_t end = feed == std::string::npos ? text.size() : feed;
    if (!handler(text.substr(start, end - start))) return;
    // Skips the line feed: "a\nb" gives "a" and "b", "a\n" only "a", and empty text nothing.
    start = end + 1;
  }
}

}  // namespace ipc
}  // namespace nk
