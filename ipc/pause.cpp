/*
 * Sleeps the calling thread, or hands the duration to an installed handler instead.
 */
#include "ipc/pause.h"

#include <mutex>
#include <thread>

namespace nk {
namespace {

std::mutex gHandlerMutex;
std::function<void(std::chrono::milliseconds)> gHandler;

}  // namespace

void Pause(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> handler;
  {
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    // Copied under the lock and called without it, so a handler may itself install another one
    // without deadlocking.
    handler = gHandler;
  }
  if (handler) {
    handler(duration);
    return;
  }
  std::this_thread::sleep_for(duration);  // resumes after interruptions
}

void SetPauseHandlerForTests(std::function<void(std::chrono::milliseconds)> handler) {
  std::lock_guard<std::mutex> lock(gHandlerMutex);
  gHandler = std::move(handler);
}

}  // namespace nk
