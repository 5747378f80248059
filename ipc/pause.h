// Sleeps between retries. Tests replace the sleep to count it instead.
#ifndef NK_IPC_PAUSE_H
#define NK_IPC_PAUSE_H

#include <chrono>
#include <functional>

namespace nk {

void Pause(std::chrono::milliseconds duration);

// Tests only: an empty function restores the real sleep.
void SetPauseHandlerForTests(std::function<void(std::chrono::milliseconds)> handler);

}  // namespace nk

#endif
