// The host's process service in-process: programs run one after the other
// are watched by one reused thread (the same kernel thread sends each end);
// programs side by side each by their own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "nkhost/activity.h"
#include "nkhost/execute_request.h"
#include "nkhost/log_sink.h"
#include "nkhost/process_service.h"

namespace nk {
namespace nkhost {
namespace testing {
namespace {

// The answers of the service by request id.
class CAnswers {
 public:
  bool Deliver(const void* message, uint32_t size) {
    ChannelHeader header;
    std::memcpy(&header, message, sizeof header);
    std::lock_guard<std::mutex> lock(mutex_);
    Record& record = records_[header.id];
    if (header.type == NK_MSG_STDOUT) {
      record.out.append(static_cast<const char*>(message) + sizeof header, size - sizeof header);
    } else if (header.type == NK_MSG_STARTED) {
      record.started = true;
      changed_.notify_all();
    } else if (header.type == NK_MSG_ENDED || header.type == NK_MSG_START_FAILED) {
      record.ended = true;
      record.thread = static_cast<long>(syscall(SYS_gettid));
      record.type = header.type;
      record.value = header.value;
      changed_.notify_all();
    }
    return true;
  }
  // Waits for the end of the program and returns its output.
  std::string Output(uint32_t id, uint32_t& type, int32_t& value) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return records_[id].ended; });
    type = records_[id].type;
    value = records_[id].value;
    return records_[id].out;
  }
  // Waits until a thread of the service watches the program (it sends the
  // start when it begins to watch).
  void AwaitWatched(uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return records_[id].started || records_[id].ended; });
  }
  long Thread(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[id].thread;
  }

 private:
  struct Record {
    std::string out;
    bool started = false;
    bool ended = false;
    long thread = 0;  // the kernel's id of the thread that sent the end
    uint32_t type = 0;
    int32_t value = 0;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, Record> records_;
};

ExecuteRequest Request(uint32_t id, std::vector<std::string> argv) {
  ExecuteRequest request;
  request.id = id;
  request.argv = std::move(argv);
  return request;
}

class ProcessServiceThreads : public ::testing::Test {
 protected:
  ProcessServiceThreads()
      : service_([this](const void* m, uint32_t s) { return answers_.Deliver(m, s); },
                 CProcessService::Settings(), log_, activity_) {
    log_.SetThreshold(1000);
  }
  CAnswers answers_;
  CLogSink log_;
  CActivity activity_;
  CProcessService service_;
};

TEST_F(ProcessServiceThreads, ProgramsOneAfterTheOtherShareOneThread) {
  for (uint32_t id = 1; id <= 30; ++id) {
    // A failed start too is answered by the reused thread.
    std::vector<std::string> argv = id % 10 == 0 ? std::vector<std::string>{"/nonexistent/program"}
                                                 : std::vector<std::string>{"echo", "run"};
    ASSERT_TRUE(service_.Submit(Request(id, argv)));
    uint32_t type = 0;
    int32_t value = 0;
    std::string out = answers_.Output(id, type, value);
    if (id % 10 == 0) {
      EXPECT_EQ(type, uint32_t(NK_MSG_START_FAILED));
      EXPECT_NE(value, 0);
    } else {
      EXPECT_EQ(type, uint32_t(NK_MSG_ENDED));
      EXPECT_EQ(value, 0);
      EXPECT_EQ(out, "run\n");
    }
    EXPECT_EQ(answers_.Thread(id), answers_.Thread(1)) << "program " << id;
  }
}

TEST_F(ProcessServiceThreads, ProgramsSideBySideEachHaveAThread) {
  // The service starts each program when it is submitted; a thread watches
  // it from its start message to its end. The programs wait until all three
  // are watched, so three threads watch them at once (with fewer, one would
  // wait in the queue and the test would never let them go).
  const std::string dir = ::testing::TempDir();
  const std::string go = dir + "/nk-reuse-" + std::to_string(getpid()) + ".go";
  std::vector<std::string> script = {
      "sh", "-c",
      "i=0; while [ $i -lt 500 ]; do [ -e \"$0\" ] && { echo together; exit 0; }; "
      "sleep 0.02; i=$((i+1)); done; echo alone",
      go};
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(service_.Submit(Request(id, script)));
  for (uint32_t id = 1; id <= 3; ++id) answers_.AwaitWatched(id);
  std::FILE* mark = std::fopen(go.c_str(), "w");
  ASSERT_NE(mark, nullptr);
  std::fclose(mark);
  for (uint32_t id = 1; id <= 3; ++id) {
    uint32_t type = 0;
    int32_t value = 0;
    EXPECT_EQ(answers_.Output(id, type, value), "together\n") << "program " << id;
  }
  std::remove(go.c_str());
  std::set<long> threads = {answers_.Thread(1), answers_.Thread(2), answers_.Thread(3)};
  EXPECT_EQ(threads.size(), 3u);
  // Afterwards a program runs on one of the threads already there.
  ASSERT_TRUE(service_.Submit(Request(4, {"true"})));
  uint32_t type = 0;
  int32_t value = 0;
  answers_.Output(4, type, value);
  EXPECT_EQ(threads.count(answers_.Thread(4)), 1u);
}

}  // namespace
}  // namespace testing
}  // namespace nkhost
}  // namespace nk
