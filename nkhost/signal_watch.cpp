/*
 * Turns signals into a bounded stop. Start blocks them so that they stay pending, and Watch takes
 * them on its own thread with sigtimedwait, asking the activity to stop on the first and ending
 * the process when the limit runs out. Stop ends the watch through quit_, which the thread reads
 * between waits.
 */
#include "nkhost/signal_watch.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "nkhost/host_options.h"

namespace nk {
namespace nkhost {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void CSignalWatch::Start() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { Watch(); });
}

void CSignalWatch::Stop() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

void CSignalWatch::Watch() {
  sigset_t set = WatchedSignals();
  int seen = 0;
  std::chrono::steady_clock::time_point deadline;
  while (!quit_.load()) {
    // At most 200 ms pass before quit_ and the deadline are looked at again, even when no signal
    // comes.
    struct timespec wait = {0, 200 * 1000 * 1000};
    int signal = sigtimedwait(&set, nullptr, &wait);
    if (seen > 0 && std::chrono::steady_clock::now() >= deadline && !quit_.load()) {
      std::string message = "nkhost: the module was not closed within " +
                            std::to_string(limit_.count()) +
                            " s of the signal: exiting without waiting for it\n";
      // write and _exit pass by stdio buffers, static destructors and exit handlers, so nothing
      // here waits for the module.
      ssize_t written = write(2, message.data(), message.size());
      (void)written;
      _exit(kExitInterrupted);
    }
    if (signal <= 0) continue;
    if (++seen == 1) {
      deadline = std::chrono::steady_clock::now() + limit_;
      log_.Host(kLevelProgress, std::string("stopping on ") + strsignal(signal) +
                                    ": closing the module (at most " +
                                    std::to_string(limit_.count()) + " s)");
      activity_.RequestStop();
    } else if (seen == 2) {
      log_.Host(kLevelProgress, std::string("already stopping (") + strsignal(signal) +
                                    " again): the module is being closed");
    }
  }
}

}  // namespace nkhost
}  // namespace nk
