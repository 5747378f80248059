// One program run to its end, the way every caller in the module runs one:
// start it through the host, check that it started, wait, convert the exit
// status, take both outputs. A program that could not be started is logged
// here, with the caller's message and the client's error code as its last
// argument. A program the module does not start because it is closing
// (Close came) is no failure of the program: that is logged at level 0.
//
//   ProgramRun run = RunProgram({kStatScript, path}, kRunTool, kLogFailure,
//                               "Failed to stat : %s. Status: %d", path.c_str());
//   if (!run.started) return false;
//   if (run.status != 0) ...  run.output ...
#ifndef NK_IPC_PROGRAM_RUN_H
#define NK_IPC_PROGRAM_RUN_H

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "host/log.h"

namespace nk {
namespace ipc {

struct ProgramRun {
  bool started = false;  // the host started the program
  // Started: the converted exit status (0: success). Not started: the
  // client's error code, unconverted.
  int32_t status = 0;
  std::string output;    // standard output (stream 0)
  std::string errors;    // error output (stream 1)
  bool closing = false;  // not started: the module is closing
};

// What the message of a program not started while closing begins with.
extern const char kNotRunClosing[];

// Runs argv with the RunCommand flags and waits for its end; logs nothing.
ProgramRun RunProgram(const std::vector<std::string>& argv, int flags);

// The same; when the host could not start the program, logs notStarted at
// level with args and then the client's error code (the format's last %d).
template <typename... Args>
ProgramRun RunProgram(const std::vector<std::string>& argv, int flags, int level,
                      const char* notStarted, Args... args) {
  static_assert(
      ((std::is_arithmetic<Args>::value || std::is_same<Args, const char*>::value) && ...),
      "the message's arguments are numbers and C strings");
  ProgramRun run = RunProgram(argv, flags);
  if (!run.started && run.closing) {
    const std::string closing = std::string(kNotRunClosing) + notStarted;
    Log(kLogDetail, closing.c_str(), args..., run.status);
  } else if (!run.started) {
    Log(level, notStarted, args..., run.status);
  }
  return run;
}

// Hands the lines of an output to handler in order, as ReadLine takes them
// (text after the last line feed is a last line), until it returns false.
void ForEachLine(const std::string& text, const std::function<bool(const std::string&)>& handler);

}  // namespace ipc
}  // namespace nk

#endif
