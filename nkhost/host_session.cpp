#include "nkhost/host_session.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "nkhost/execute_request.h"
#include "nkhost/thread_state.h"

namespace nk {
namespace nkhost {
namespace {

// The module knows one callback for the whole process.
std::atomic<CHostSession*> gSession{nullptr};

// How long Stop waits for the module's worker to return after Close.
constexpr std::chrono::seconds kWorkerStopWait{60};

// The descriptor is a plain byte array, so the word is copied out instead of read through a cast
// pointer that might be misaligned.
uint32_t ReadWord(const unsigned char* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

CHostSession::CHostSession(const HostOptions& options, CLogSink& log, CActivity& activity,
                           CDocumentStore& documents, CDocumentPrinter& printer)
    : options_(options), log_(log), activity_(activity), documents_(documents), printer_(printer) {}

// Also tidies up after a Start that failed halfway, through the branch of Stop for a session not
// started.
CHostSession::~CHostSession() {
  Stop();
}

int32_t CHostSession::Callback(const HostRequest* request, HostResult* result) {
  CHostSession* session = gSession.load();
  if (session == nullptr) return -1;
  // The module is busy while the host works for it (a write to a full
  // pipe, a slow log file).
  session->activity_.CallBegan();
  int32_t answer = session->OnHostRequest(request, result);
  session->activity_.CallEnded();
  return answer;
}

bool CHostSession::WorkerAtWork() const {
  if (workerDone_.load()) return false;
  const pid_t tid = workerThread_.load();
  // Control code 1 is on its way: the module has not begun.
  if (tid <= 0) return true;
  return ThreadAtWork(tid);
}

bool CHostSession::Start(std::string& error) {
  if (chdir(options_.workDir.c_str()) != 0) {
    error = "cannot enter the working directory " + options_.workDir + ": " + std::strerror(errno);
    return false;
  }
  if (!library_.Open(options_.modulePath, error)) return false;

  CProcessService::Settings settings;
  settings.timeLimit = std::chrono::milliseconds(uint64_t{options_.timeLimitSeconds} * 1000);
  service_ = std::make_unique<CProcessService>(
      [this](const void* message, uint32_t size) {
        return library_.Ioctl(NK_IOCTL_CHANNEL_DATA, message, size) == 0;
      },
      settings, log_, activity_);

  CHostSession* expected = nullptr;
  if (!gSession.compare_exchange_strong(expected, this)) {
    error = "another module session is running in this process";
    library_.Release();
    return false;
  }
  unsigned char descriptor[NK_DESCRIPTOR_SIZE];
  library_.Load(&CHostSession::Callback, descriptor);
  uint32_t moduleId = ReadWord(descriptor + NK_DESCRIPTOR_MODULE_ID);
  if (moduleId != NK_MODULE_ID) {
    log_.Host(kLevelFailure, "the module's descriptor names module " + std::to_string(moduleId) +
                                 ", not " + std::to_string(NK_MODULE_ID));
  }
  if (descriptor[NK_DESCRIPTOR_ENABLED] != 1) {
    log_.Host(kLevelFailure, "the module's descriptor does not mark it enabled");
  }
  library_.OpenModule();
  started_ = true;
  // The module does its work on the thread of control code 1: while that
  // thread is at work, the module is not quiet.
  activity_.SetWorkProbe([this] { return WorkerAtWork(); });
  worker_ = std::thread([this] {
    workerThread_.store(CurrentThreadId());
    library_.Ioctl(NK_IOCTL_START, nullptr, 0);
    workerDone_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    workerReturned_ = true;
    changed_.notify_all();
  });
  log_.Host(kLevelDetail, "module " + options_.modulePath + " started in " + options_.workDir);
  return true;
}

void CHostSession::SendRequest(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requestThreads_.insert(std::this_thread::get_id());
  }
  // Called without the lock: a document the module hands over during this call makes OnHostRequest
  // ask IsRequestThread, which locks the same mutex and would deadlock on this thread.
  library_.Ioctl(NK_IOCTL_XML_REQUEST, text.data(), static_cast<uint32_t>(text.size()));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requestThreads_.erase(requestThreads_.find(std::this_thread::get_id()));
  }
  activity_.Touch();
}

bool CHostSession::IsRequestThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestThreads_.count(std::this_thread::get_id()) != 0;
}

bool CHostSession::Stop() {
  if (!started_) {
    if (service_) service_->Shutdown();
    library_.Release();
    CHostSession* self = this;
    gSession.compare_exchange_strong(self, nullptr);
    return true;
  }
  started_ = false;
  activity_.SetWorkProbe(nullptr);
  log_.Host(kLevelDetail, "closing the module");
  library_.Close();
  bool returned;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    returned = changed_.wait_for(lock, kWorkerStopWait, [this] { return workerReturned_; });
  }
  if (!returned) {
    // The module's code still runs on that thread: it can be neither joined
    // nor unloaded.
    log_.Host(kLevelSerious, "the module's worker did not return after Close; not unloading it");
    worker_.detach();
    service_->Shutdown();
    return false;
  }
  worker_.join();
  service_->Shutdown();
  library_.Unload();
  library_.Release();
  CHostSession* self = this;
  gSession.compare_exchange_strong(self, nullptr);
  log_.Host(kLevelDetail, "module unloaded");
  return true;
}

int32_t CHostSession::OnHostRequest(const HostRequest* request, HostResult* result) {
  if (request == nullptr) return -1;
  if (request->size < sizeof(HostRequest)) {
    log_.Host(kLevelFailure, "refused a host request of " + std::to_string(request->size) +
                                 " bytes (expected " + std::to_string(sizeof(HostRequest)) + ")");
    if (result != nullptr) result->value = -1;
    return -1;
  }
  const char* text = static_cast<const char*>(request->data);
  // A null data pointer counts as length 0 whatever the request claims.
  size_t length = text != nullptr ? request->length : 0;
  switch (request->kind) {
    case NK_KIND_LOG:
      if (request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) {
        // The threshold travels in result; the return value just says that the query was answered.
        if (result != nullptr) result->value = log_.Threshold();
        return 0;
      }
      if (request->subkind == NK_SUBKIND_LOG_LINE) {
        log_.WriteModuleLine(request->level, text != nullptr ? text : "", length);
        activity_.Touch();
        if (result != nullptr) result->value = 0;
        return 0;
      }
      break;
    case NK_KIND_DOCUMENT:
    case NK_KIND_OPERATION_STATUS:
      if (request->subkind == NK_SUBKIND_XML_DOCUMENT) {
        // The text is the module's and valid only during this call: the
        // store keeps a copy.
        ReceivedDocument document = documents_.Add(request->kind, text, length, IsRequestThread());
        activity_.Touch();
        printer_.OnDocument(document);
        if (result != nullptr) result->value = 0;
        return 0;
      }
      break;
    case NK_KIND_CHANNEL:
      if (request->subkind == NK_SUBKIND_CHANNEL_DATA) return OnChannel(*request, result);
      break;
    default:
      break;
  }
  log_.Host(kLevelFailure, "refused a host request of kind " + std::to_string(request->kind) +
                               " and subkind " + std::to_string(request->subkind));
  if (result != nullptr) result->value = -1;
  return -1;
}

int32_t CHostSession::OnChannel(const HostRequest& request, HostResult* result) {
  // Called while the module holds its channel lock: only take the request
  // here; the answers come from the service's threads.
  ExecuteRequest execute;
  std::string error;
  bool taken = false;
  if (ParseExecuteRequest(request.data, request.length, execute, error)) {
    log_.Host(kLevelDetail, "run '" + JoinArguments(execute.argv) + "' (request " +
                                std::to_string(execute.id) + ", mode " +
                                std::to_string(execute.mode) + ")");
    // The request is moved away here, which is why it is logged before.
    taken = service_ && service_->Submit(std::move(execute));
    if (!taken) log_.Host(kLevelFailure, "refused an execution request: the host is stopping");
  } else {
    log_.Host(kLevelFailure, "refused a channel message: " + error);
  }
  if (result != nullptr) result->value = taken ? 0 : -1;
  return taken ? 0 : -1;
}

}  // namespace nkhost
}  // namespace nk
