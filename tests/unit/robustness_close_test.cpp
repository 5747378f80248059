// Regressions found by the concurrency stress: a host may call Close while its
// control code 1 is still on the way to the module.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/host_interface.h"
#include "manager/module_runtime.h"
#include "manager/storage_manager.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace {

TEST(RobustnessClose, CloseBeforeTheStartEndsTheStartAtOnce) {
  testing::CannedServer server;
  server.host.RefuseUnexpectedQuietly();
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  ::Close(nullptr, &reply);

  // Control code 1 after the Close returns instead of starting a worker that
  // nobody stops any more.
  std::thread start([] {
    IoctlRequest request;
    std::memset(&request, 0, sizeof request);
    request.code = NK_IOCTL_START;
    ReplyBlock startReply;
    IOCTL(&request, &startReply);
  });
  start.join();
  EXPECT_FALSE(TheStorageManager().workerRunning.load());
  EXPECT_EQ(TheStorageManager().workDone.load(), 0u);
  EXPECT_TRUE(server.host.Programs().empty());
}

}  // namespace
}  // namespace nk
