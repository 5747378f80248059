// SIGINT, SIGTERM and SIGHUP are taken by one thread of the host: the first
// asks every wait to stop so that the host closes the module cleanly; a
// second one while the host is stopping ends the process at once.
#ifndef NKHOST_SIGNAL_WATCH_H
#define NKHOST_SIGNAL_WATCH_H

#include <atomic>
#include <thread>

#include "nkhost/activity.h"
#include "nkhost/log_sink.h"

namespace nk {
namespace nkhost {

class CSignalWatch {
 public:
  CSignalWatch(CActivity& activity, CLogSink& log) : activity_(activity), log_(log) {}
  ~CSignalWatch() { Stop(); }

  // Blocks the signals in the calling thread (and so in every thread started
  // after it), ignores SIGPIPE, and starts the watching thread. Call before
  // any other thread starts.
  void Start();
  void Stop();

 private:
  void Watch();

  CActivity& activity_;
  CLogSink& log_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace nkhost
}  // namespace nk

#endif
