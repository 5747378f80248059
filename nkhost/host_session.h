// One run of the module under this host: it loads the library, hands it the
// host callback, starts its worker thread, serves its callback (log lines,
// log-level queries, documents, execution requests) and, at the end, closes
// and unloads it.
#ifndef NKHOST_HOST_SESSION_H
#define NKHOST_HOST_SESSION_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "host/host_interface.h"
#include "nkhost/activity.h"
#include "nkhost/document_printer.h"
#include "nkhost/document_store.h"
#include "nkhost/host_options.h"
#include "nkhost/log_sink.h"
#include "nkhost/module_library.h"
#include "nkhost/process_service.h"

namespace nk {
namespace nkhost {

class CHostSession {
 public:
  CHostSession(const HostOptions& options, CLogSink& log, CActivity& activity,
               CDocumentStore& documents, CDocumentPrinter& printer);
  ~CHostSession();
  CHostSession(const CHostSession&) = delete;
  CHostSession& operator=(const CHostSession&) = delete;

  // Enters the working directory, loads the module, calls Load and Open and
  // starts control code 1 on a thread of its own. False with a message.
  bool Start(std::string& error);

  // Delivers one XML request (control code 2) on the calling thread.
  void SendRequest(const std::string& text);

  // Close, end of the worker thread, end of the programs still running,
  // Unload and release of the library. False when the module's worker did
  // not return after Close (the library is then kept loaded).
  bool Stop();

  // The body of the host callback.
  int32_t OnHostRequest(const HostRequest* request, HostResult* result);

 private:
  static int32_t Callback(const HostRequest* request, HostResult* result);
  int32_t OnChannel(const HostRequest& request, HostResult* result);
  bool IsRequestThread();
  // Whether the thread of control code 1 is at work (or not yet in it).
  bool WorkerAtWork() const;

  const HostOptions& options_;
  CLogSink& log_;
  CActivity& activity_;
  CDocumentStore& documents_;
  CDocumentPrinter& printer_;
  CModuleLibrary library_;
  std::unique_ptr<CProcessService> service_;
  std::thread worker_;
  bool started_ = false;
  std::atomic<pid_t> workerThread_{0};   // the kernel's id, once it runs
  std::atomic<bool> workerDone_{false};  // control code 1 returned

  std::mutex mutex_;
  std::condition_variable changed_;
  bool workerReturned_ = false;
  std::multiset<std::thread::id> requestThreads_;
};

}  // namespace nkhost
}  // namespace nk

#endif
