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
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

  // Takes one request: the program is started at once and watched by a
  // thread of the service's own, reused from program to program (a new one
  // only when every thread already watches a program). Never answers on the
  // calling thread. False once the service shuts down.
  bool Submit(ExecuteRequest request);

  // Refuses new requests, terminates the programs still running (SIGTERM to
  // their process group, SIGKILL after the grace period) and waits until
  // every answer has been delivered. No Deliver call happens after it.
  void Shutdown();

 private:
  struct Program;  // one program started, or its failure to start
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void Start(Program& program);
  void Work(Worker* self);
  // Answers the start and passes the output on; returns the value of the
  // last answer (the raw wait status, or the errno of a failed start),
  // which the caller sends.
  int32_t Watch(Program& program, std::vector<unsigned char>& buffer);
  bool Answer(uint32_t id, uint32_t type, int32_t value);
  void ReapFinished(std::unique_lock<std::mutex>& lock);

  Deliver deliver_;
  Settings settings_;
  CLogSink& log_;
  CActivity& activity_;
  int wake_[2] = {-1, -1};  // readable once the service shuts down

  std::mutex mutex_;
  std::condition_variable work_;                   // a program to watch, or the shutdown
  std::condition_variable finished_;               // a worker left
  std::deque<std::unique_ptr<Program>> programs_;  // started, not yet watched
  std::list<std::unique_ptr<Worker>> workers_;
  size_t idle_ = 0;       // workers waiting for a program
  size_t starting_ = 0;   // workers started, not yet waiting
  size_t finishing_ = 0;  // workers sending their program's last answer
  bool stopping_ = false;
};

}  // namespace nkhost
}  // namespace nk

#endif
