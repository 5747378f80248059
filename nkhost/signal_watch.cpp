/*
 * Runs a thread that collects stop signals until Stop sets quit_ and joins it. Start blocks the
 * signals first, since an unblocked one would take its default action instead of staying pending
 * for sigtimedwait. Both functions build their set with WatchedSignals, so the blocked and the
 * awaited signals stay the same.
 */
#include "nkhost/signal_watch.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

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
  while (!quit_.load()) {
    // The 200 ms limit lets an idle loop notice quit_, so Stop is not held up until a signal
    // comes.
    struct timespec wait = {0, 200 * 1000 * 1000};
    int signal = sigtimedwait(&set, nullptr, &wait);
    if (signal <= 0) continue;
    if (++seen == 1) {
      log_.Host(kLevelProgress, std::string("stopping on ") + strsignal(signal));
      activity_.RequestStop();
    } else {
      static const char kMessage[] = "nkhost: second signal while stopping: exiting at once\n";
      ssize_t written = write(2, kMessage, sizeof kMessage - 1);
      (void)written;
      _exit(kExitInterrupted);
    }
  }
}

}  // namespace nkhost
}  // namespace nk
