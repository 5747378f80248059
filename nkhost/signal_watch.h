// SIGINT, SIGTERM and SIGHUP are taken by one thread of the host: the first
// asks every wait to stop so that the host closes the module cleanly. More
// signals while it stops change nothing (timeout sends SIGTERM twice, to
// nkhost and to its process group); the stop is bounded instead: when the
// host is still stopping `limit` after the first signal, the process exits
// with code 130 without waiting for the module any longer.
#ifndef NKHOST_SIGNAL_WATCH_H
#define NKHOST_SIGNAL_WATCH_H

#include <atomic>
#include <chrono>
#include <thread>

#include "nkhost/activity.h"
#include "nkhost/log_sink.h"

namespace nk {
namespace nkhost {

class CSignalWatch {
 public:
  CSignalWatch(CActivity& activity, CLogSink& log, std::chrono::seconds limit)
      : activity_(activity), log_(log), limit_(limit) {}
  ~CSignalWatch() { Stop(); }

  // Blocks the signals in the calling thread (and so in every thread started
  // after it), ignores SIGPIPE, and starts the watching thread. Call before
  // any other thread starts.
  void Start();
  // The host has stopped: the watch ends (call it once the module is closed).
  void Stop();

 private:
  void Watch();

  CActivity& activity_;
  CLogSink& log_;
  std::chrono::seconds limit_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace nkhost
}  // namespace nk

#endif
