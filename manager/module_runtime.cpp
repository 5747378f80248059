// Until the storage manager takes over, the module only keeps its worker
// thread until Close and takes no requests.
#include "manager/module_runtime.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nk {
namespace {

std::mutex gMutex;
std::condition_variable gSignal;
bool gRunning = false;
bool gStop = false;

}  // namespace

void RunModule() {
  std::unique_lock<std::mutex> lock(gMutex);
  gRunning = true;
  gStop = false;
  gSignal.wait(lock, [] { return gStop; });
  gRunning = false;
  gSignal.notify_all();
}

void StopModule() {
  std::unique_lock<std::mutex> lock(gMutex);
  if (!gRunning) return;
  gStop = true;
  gSignal.notify_all();
  gSignal.wait(lock, [] { return !gRunning; });
}

void DeliverHostMessage(const char*, int32_t) {}

std::string ModuleTgtadmVersion() {
  return std::string();
}

}  // namespace nk
