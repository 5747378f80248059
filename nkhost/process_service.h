// The host's process service: runs every program the module asks for and
// answers through the channel, from its own threads: started (with the
// process id) or could not start (with the errno), the output of both
// streams as it arrives, and the raw wait status at the end.
#ifndef NKHOST_PROCESS_SERVICE_H
#define NKHOST_PROCESS_SERVICE_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "nkhost/activity.h"
#include "nkhost/execute_request.h"
#include "nkhost/log_sink.h"

namespace nk {
namespace nkhost {

class CProcessService {
 public:
  // Hands one channel message (header included) to the module; true when the
  // module took it.
  using Deliver = std::function<bool(const void* message, uint32_t size)>;

  struct Settings {
    std::chrono::milliseconds timeLimit{0};     // 0: no limit
    std::chrono::milliseconds stopGrace{2000};  // SIGTERM to SIGKILL at shutdown
    // How long output is still read after the program ended while something
    // it started keeps its output open.
    std::chrono::milliseconds drainAfterExit{2000};
  };

  CProcessService(Deliver deliver, Settings settings, CLogSink& log, CActivity& activity);
  ~CProcessService();
  CProcessService(const CProcessService&) = delete;
  CProcessService& operator=(const CProcessService&) = delete;

  // Takes one request; it runs on a thread of its own. Never answers on the
  // calling thread. False once the service shuts down.
  bool Submit(ExecuteRequest request);

  // Refuses new requests, terminates the programs still running (SIGTERM to
  // their process group, SIGKILL after the grace period) and waits until
  // every answer has been delivered. No Deliver call happens after it.
  void Shutdown();

 private:
  struct Runner {
    std::thread thread;
    bool done = false;
  };

  void Run(const ExecuteRequest& request);
  bool Answer(uint32_t id, uint32_t type, int32_t value);
  void ReapFinished(std::unique_lock<std::mutex>& lock);

  Deliver deliver_;
  Settings settings_;
  CLogSink& log_;
  CActivity& activity_;
  int wake_[2] = {-1, -1};  // readable once the service shuts down

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<Runner>> runners_;
  bool stopping_ = false;
};

}  // namespace nkhost
}  // namespace nk

#endif
