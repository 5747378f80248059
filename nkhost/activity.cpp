/*
 * Keeps the activity record that commands wait on. Event methods change counters, a time stamp or
 * the stop flag under one mutex, and those that could end a wait also signal the shared condition
 * variable. The waiting loops wake, judge the whole state afresh and sleep again, so a spurious or
 * irrelevant wake-up does no harm.
 */
#include "nkhost/activity.h"

namespace nk {
namespace nkhost {

Clock::time_point DeadlineAfter(unsigned seconds) {
  // The largest time point is never reached, so the deadline checks in the waits stay false.
  if (seconds == 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::seconds(seconds);
}

void CActivity::Touch() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = Clock::now();
  changed_.notify_all();
}

void CActivity::ProgramStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_;
  last_ = Clock::now();
  changed_.notify_all();
}

void CActivity::ProgramEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count is unsigned: an unmatched end would wrap it round and WaitQuiet would stay busy.
  if (running_ > 0) --running_;
  last_ = Clock::now();
  changed_.notify_all();
}

// No waiter is woken, since a call that begins can only postpone quiet; WaitQuiet sees the count
// at its next wake.
void CActivity::CallBegan() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  last_ = Clock::now();
}

void CActivity::CallEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (calls_ > 0) --calls_;
  last_ = Clock::now();
  changed_.notify_all();
}

void CActivity::SetWorkProbe(std::function<bool()> atWork) {
  std::lock_guard<std::mutex> lock(mutex_);
  atWork_ = std::move(atWork);
}

size_t CActivity::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void CActivity::RequestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  changed_.notify_all();
}

bool CActivity::StopRequested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

WaitResult CActivity::WaitQuiet(std::chrono::milliseconds quiet, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return WaitResult::kStopped;
    Clock::time_point now = Clock::now();
    const bool busy = running_ > 0 || calls_ > 0;
    // A thread at work counts as activity even when it sends nothing for a
    // long while (a busy processor, a slow disk).
    if (busy || (atWork_ && atWork_())) last_ = now;
    // Tested before the deadline, so quiet reached at the deadline is still kDone. With quiet at
    // 500 ms, an event 300 ms into the wait moves the earliest finish to 800 ms.
    if (!busy && now - last_ >= quiet) return WaitResult::kDone;
    if (now >= deadline) return WaitResult::kTimedOut;
    Clock::time_point wake = busy ? now + quiet : last_ + quiet;
    if (atWork_ && now + kProbePeriod < wake) wake = now + kProbePeriod;
    if (wake > deadline) wake = deadline;
    changed_.wait_until(lock, wake);
  }
}

WaitResult CActivity::WaitUntil(const std::function<bool()>& condition,
                                Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return WaitResult::kStopped;
    if (condition()) return WaitResult::kDone;
    if (Clock::now() >= deadline) return WaitResult::kTimedOut;
    // Woken by every event; the periodic wake only guards against a
    // condition that changes without one.
    Clock::time_point wake = Clock::now() + std::chrono::milliseconds(200);
    if (wake > deadline) wake = deadline;
    changed_.wait_until(lock, wake);
  }
}

bool CActivity::Sleep(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate keeps other events from ending the sleep early; a stop already requested returns
  // false at once.
  changed_.wait_for(lock, period, [this] { return stop_; });
  return !stop_;
}

}  // namespace nkhost
}  // namespace nk
