// Programs started through the module's channel with time limits on every
// wait: a host that never answers a request, or never reports an end, makes
// a check fail instead of stopping the host check for ever.
#ifndef NK_HOSTCHECK_PROGRAM_RUNNER_H
#define NK_HOSTCHECK_PROGRAM_RUNNER_H

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.h"

namespace nk {
namespace hostcheck {

class CProgramRunner {
 public:
  // One program: the client once the host answered the request.
  struct Launch {
    std::vector<std::string> argv;
    std::mutex mutex;
    std::condition_variable answered;
    ipc::ClientPtr client;  // null until the start is answered (or failed)
    std::thread starter;
  };
  using LaunchPtr = std::shared_ptr<Launch>;

  CProgramRunner() = default;
  ~CProgramRunner();
  CProgramRunner(const CProgramRunner&) = delete;
  CProgramRunner& operator=(const CProgramRunner&) = delete;

  // Sends the execution request (RunCommand with these flags) from a thread
  // of its own.
  LaunchPtr Start(const std::vector<std::string>& argv, int flags);

  // The client once the host answered within the limit; null otherwise.
  static ipc::ClientPtr WaitAnswered(const LaunchPtr& launch, std::chrono::milliseconds limit);

  // True when the program ended (or failed to start) within the limit.
  static bool WaitEnded(const ipc::ClientPtr& client, std::chrono::milliseconds limit);

  // Waits for every starter thread; the channel must be shut down first, so
  // that no start waits any more.
  void JoinAll();

 private:
  std::mutex mutex_;
  std::list<LaunchPtr> launches_;
};

}  // namespace hostcheck
}  // namespace nk

#endif
