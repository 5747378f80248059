// What the module is doing, as far as the host can see it: programs it waits
// for, calls of the host for it in progress, whether its own thread is at
// work, the time of the last message, and the stop request of a signal.
// Commands wait on it until the module has gone quiet or something they wait
// for has arrived.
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
  // A program the module asked for: from the request until its end (or its
  // failure to start) has been delivered to the module.
  void ProgramStarted();
  void ProgramEnded();
  size_t Running();
  // A call of the module into the host (its callback) began or returned.
  void CallBegan();
  void CallEnded();

  // Tells whether the module's own thread is at work (running, waiting for
  // the processor or for the disk). While it is, the module is not quiet,
  // however long it sends nothing; it is asked every kProbePeriod while a
  // command waits for quiet. Set before any wait.
  void SetWorkProbe(std::function<bool()> atWork);
  static constexpr std::chrono::milliseconds kProbePeriod{10};

  // Set by SIGINT/SIGTERM: every wait returns kStopped.
  void RequestStop();
  bool StopRequested();

  // Waits until, for `quiet`, no program has run, no call was in progress,
  // nothing has arrived and the module's thread was not at work.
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
  size_t calls_ = 0;
  std::function<bool()> atWork_;
  bool stop_ = false;
};

// A deadline `seconds` from now; 0 means none.
Clock::time_point DeadlineAfter(unsigned seconds);

}  // namespace nkhost
}  // namespace nk

#endif
