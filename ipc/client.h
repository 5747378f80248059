// One program run by the host on the module's behalf.
#ifndef NK_IPC_CLIENT_H
#define NK_IPC_CLIENT_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nk {
namespace ipc {

enum ClientState : int32_t {
  kFailed = -1,  // not started, or refused before sending
  kPending = 0,  // request sent, not yet acknowledged
  kRunning = 1,
  kEnded = 2,
};

class client {
 public:
  client() = default;
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Waits while the program runs, then returns its raw wait status (or the
  // error code of a client that failed to start, at once).
  int32_t WaitForExit();

  // Waits while the program runs, then returns the whole text of the stream
  // (0 standard output, 1 error output).
  std::string GetOutput(int stream);

  // The same text moved out instead of copied, for callers that consume it
  // whole: the stream is empty afterwards (a later GetOutput returns an
  // empty text, ReadLine false).
  std::string TakeOutput(int stream);

  // Waits until the stream holds a line feed or the program no longer runs.
  // Returns the text before the first line feed and consumes the line; after
  // the end returns the rest once; false when nothing is left.
  bool ReadLine(int stream, std::string& out);

  int32_t state();
  int32_t value();
  uint32_t id();

  // Used by the channel, under the client's own mutex.
  std::mutex mutex;
  std::condition_variable changed;
  int32_t state_ = kPending;
  uint32_t id_ = 0;
  int32_t value_ = 0;
  // Each stream keeps its text and how much of it ReadLine has consumed, so
  // that reading line by line costs time linear in the output.
  struct Stream {
    std::string text;
    size_t consumed = 0;                            // bytes ReadLine has taken from the front
    size_t scanned = 0;                             // no line feed in [consumed, scanned)
    void Append(const char* bytes, size_t length);  // drops carriage returns
    std::string Rest() const { return text.substr(consumed); }
  };
  Stream streams[2];

  // Marks the client ended or failed and wakes every waiter (caller holds no
  // lock).
  void Finish(int32_t state, int32_t value);
};

using ClientPtr = std::shared_ptr<client>;

// RunCommand flags.
constexpr int kRunFlagMode1 = 1;
constexpr int kRunFlagMode4 = 2;
constexpr int kRunFlagLeadingString = 4;
// What the module's callers pass: every tool and script, and status, version
// and findmnt queries.
constexpr int kRunTool = kRunFlagLeadingString;
constexpr int kRunQuery = 0;

// Execution mode sent to the host for the given flags.
int32_t ExecutionMode(int flags);

// Asks the host to run the program and returns once the host acknowledged the
// start (or the start failed).
ClientPtr RunCommand(const std::vector<std::string>& argv, int flags);

// Exit status as the module reports it: exit code in the low byte, the number
// of a terminating signal above it. 0 means a normal exit with code 0.
inline int32_t ConvertStatus(int32_t raw) {
  return ((raw >> 8) & 0xFF) | ((raw & 0xFF) << 8);
}

// The argument vector joined with blanks, for messages.
std::string JoinCommand(const std::vector<std::string>& argv);

}  // namespace ipc
}  // namespace nk

#endif
