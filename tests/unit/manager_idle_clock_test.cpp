// The refresh once a minute and a wall clock that is set back: the worker's
// wait must not stretch with it.
//
// The test steps this process's view of the wall clock: clock_gettime is
// replaced here, for the whole test program, by one that adds an offset to
// CLOCK_REALTIME (no offset outside this test). A deadline taken from the
// wall clock then lies an hour beyond the kernel's wall clock, which the wait
// runs on: as when the system clock is set back by an hour during the wait.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "manager/storage_manager.h"
#include "tests/unit/manager_server.h"

namespace {

std::atomic<long> gWallOffsetSeconds{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  using Function = int (*)(clockid_t, struct timespec*);
  static const Function real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "clock_gettime"));
  int result = real(clock, time);
  if (result == 0 && clock == CLOCK_REALTIME) time->tv_sec += gWallOffsetSeconds.load();
  return result;
}

namespace nk {
namespace {

class WallClockAhead {
 public:
  explicit WallClockAhead(std::chrono::seconds offset) { gWallOffsetSeconds = offset.count(); }
  ~WallClockAhead() { gWallOffsetSeconds = 0; }
  WallClockAhead(const WallClockAhead&) = delete;
  WallClockAhead& operator=(const WallClockAhead&) = delete;
};

TEST(ManagerIdleClock, WallClockSetBackDoesNotDelayTheRefresh) {
  testing::CannedServer server;
  server.ExpectQuietSystem();
  server.Start();
  {
    auto before = std::chrono::system_clock::now();
    WallClockAhead probe(std::chrono::hours(1));
    if (std::chrono::system_clock::now() - before < std::chrono::minutes(30)) {
      GTEST_SKIP() << "the wall clock cannot be stepped in this build";
    }
  }
  WallClockAhead ahead(std::chrono::hours(1));
  StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(50));
  server.Send("<Zorv Delta=\"5\"/>");  // wakes the worker into the short period
  EXPECT_TRUE(server.WaitForWork(3)) << "the refresh after the message's quiet time";
  server.Close();
}

}  // namespace
}  // namespace nk
