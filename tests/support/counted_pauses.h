// Counts the module's retry pauses instead of sleeping through them.
#ifndef NK_TESTS_COUNTED_PAUSES_H
#define NK_TESTS_COUNTED_PAUSES_H

#include <atomic>
#include <chrono>

#include "ipc/pause.h"

namespace nk {
namespace testing {

// The handler captures this, hence no copying. Keep one instance alive at a time: a second
// replaces the first one's handler, and either destructor clears whichever is set.
class CountedPauses {
 public:
  CountedPauses() {
    SetPauseHandlerForTests([this](std::chrono::milliseconds duration) {
      count.fetch_add(1);
      totalMs.fetch_add(duration.count());
    });
  }
  ~CountedPauses() { SetPauseHandlerForTests(nullptr); }
  CountedPauses(const CountedPauses&) = delete;
  CountedPauses& operator=(const CountedPauses&) = delete;

  std::chrono::milliseconds total() const { return std::chrono::milliseconds(totalMs.load()); }

  // Atomic, so pauses on other threads can be counted while a test reads.
  std::atomic<int> count{0};
  std::atomic<long long> totalMs{0};
};

}  // namespace testing
}  // namespace nk

#endif
