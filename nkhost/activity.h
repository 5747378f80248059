// What the module is doing, as far as the host can see it: programs running,
// the time of the last message, and the stop request of a signal. Commands
// wait on it until the module has gone quiet or something they wait for has
// arrived.
#ifndef NKHOST_ACTIVITY_H
#define NKHOST_ACTIVITY_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace nk {
namespace nkhost {

using Clock = std::chrono::steady_clock;

enum class WaitResult { kDone, kStopped, kTimedOut };

class CActivity {
 public:
  CActivity() : last_(Clock::now()) {}

  // A document, a log line, output or an execution request arrived.
  void Touch();
  void ProgramStarted();
  void ProgramEnded();
  size_t Running();

  // Set by SIGINT/SIGTERM: every wait returns kStopped.
  void RequestStop();
  bool StopRequested();

  // Waits until no program has run and nothing has arrived for `quiet`.
  WaitResult WaitQuiet(std::chrono::milliseconds quiet, Clock::time_point deadline);

  // Waits until condition() holds; it is evaluated on every event, and must
  // not call back into this object.
  WaitResult WaitUntil(const std::function<bool()>& condition, Clock::time_point deadline);

  // Sleeps up to `period`, cut short by a stop request.
  bool Sleep(std::chrono::milliseconds period);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point last_;
  size_t running_ = 0;
  bool stop_ = false;
};

// A deadline `seconds` from now; 0 means none.
Clock::time_point DeadlineAfter(unsigned seconds);

}  // namespace nkhost
}  // namespace nk

#endif
