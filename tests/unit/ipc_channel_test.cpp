// The process channel: framing, ids, the table, inbound messages, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "ipc/channel.h"
#include "tests/support/test_host.h"

namespace nk {
namespace ipc {
namespace {

using testing::TestHost;

// A sender that keeps every framed message; it answers nothing by itself.
class RecordingChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel is one shared instance, so whatever an earlier test left in it is dropped first.
    // After a shutdown with false new programs can still be started, which the tests depend on.
    CChannel::Instance().Shutdown(false);
    CChannel::Instance().RegisterSender(NK_MODULE_ID, [this](void* buffer, size_t size) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(static_cast<char*>(buffer), size);
      // The sender owns the buffer it is given, so it copies the bytes and then frees them, even
      // when it goes on to refuse the message.
      std::free(buffer);
      sent_.notify_all();
      return accept_;
    });
  }
  void TearDown() override {
    CChannel::Instance().Shutdown(false);
    // The registered lambda captures this fixture, so it must be replaced before the fixture is
    // destroyed.
    CChannel::Instance().RegisterSender(NK_MODULE_ID, nullptr);
  }

  // Waits for the n-th message and returns its header.
  ChannelHeader WaitForMessage(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The index counts from zero, so more than n messages must be present. There is no timeout: a
    // message that is never sent leaves the test waiting here.
    sent_.wait(lock, [&] { return messages_.size() > n; });
    ChannelHeader header;
    std::memcpy(&header, messages_[n].data(), sizeof header);
    return header;
  }

  // Plays the host's side: builds a 16-byte header plus payload and hands it to the channel,
  // returning whether the channel took it. The size field counts the header as well, so "warn\r\n"
  // makes a message of 22 bytes.
  static bool Answer(uint32_t id, uint32_t type, int32_t value, const std::string& payload = "") {
    std::string message(16 + payload.size(), '\0');
    ChannelHeader header{static_cast<uint32_t>(message.size()), id, type, value};
    std::memcpy(&message[0], &header, 16);
    std::memcpy(&message[16], payload.data(), payload.size());
    return CChannel::Instance().HandleInbound(message.data(), static_cast<int32_t>(message.size()));
  }

  // Starts a program on a thread and acknowledges it as started.
  ClientPtr StartRunning(const std::vector<std::string>& argv, size_t messageIndex) {
    // RunCommand does not return until the start is answered, so it runs on its own thread while
    // this one waits for the request and acknowledges it.
    auto started = std::async(std::launch::async, [argv] { return RunCommand(argv, kRunTool); });
    ChannelHeader header = WaitForMessage(messageIndex);
    EXPECT_TRUE(Answer(header.id, NK_MSG_STARTED, 0));
    return started.get();
  }

  // Guards messages_, which the sender fills on whichever thread sends while the test thread reads
  // it.
  std::mutex mutex_;
  std::condition_variable sent_;
  std::vector<std::string> messages_;
  bool accept_ = true;
};

TEST_F(RecordingChannel, ExecutionRequestCarriesModeAndArgumentVector) {
  struct Case {
    int flags;
    int32_t mode;
    // The expected payload, with arguments separated by zero bytes. The tool case also begins with
    // a zero byte, giving 1+5+1+4+1+8 = 20 bytes; the query case does not, giving 7+1+4+1+6 = 19.
    // The explicit lengths keep the string from ending at the first zero.
    std::string text;
  } cases[] = {
      {kRunTool, 10, std::string("\0lsblk\0-bnr\0/dev/sdb", 20)},
      {kRunQuery, 2, std::string("service\0smbd\0status", 19)},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    std::vector<std::string> argv;
    if (c.flags == kRunTool)
      argv = {"lsblk", "-bnr", "/dev/sdb"};
    else
      argv = {"service", "smbd", "status"};
    // The lambda refers to argv and c directly, which holds because run.get() finishes before this
    // round of the loop ends.
    auto run = std::async(std::launch::async, [&] { return RunCommand(argv, c.flags); });
    ChannelHeader header = WaitForMessage(index);
    EXPECT_EQ(header.type, NK_MSG_EXECUTE);
    EXPECT_EQ(header.value, c.mode);
    EXPECT_EQ(header.size, 16 + c.text.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EXPECT_EQ(messages_[index].substr(16), c.text);
    }
    // The top 12 bits of an id come from the module id; the lower 20 are the counter.
    EXPECT_EQ(header.id >> 20, NK_MODULE_ID >> 16);
    EXPECT_TRUE(Answer(header.id, NK_MSG_START_FAILED, 2));
    ClientPtr process = run.get();
    EXPECT_EQ(process->state(), kFailed);
    EXPECT_EQ(process->WaitForExit(), 2);  // the host's error code, at once
    ++index;
  }
}

TEST(ExecutionMode, FlagsMapToModes) {
  // The two low flag bits are added to 2, and flag 4 adds 8 more: 7 gives 2 + 3 + 8 = 13.
  EXPECT_EQ(ExecutionMode(0), 2);
  EXPECT_EQ(ExecutionMode(1), 3);
  EXPECT_EQ(ExecutionMode(2), 4);
  EXPECT_EQ(ExecutionMode(3), 5);
  EXPECT_EQ(ExecutionMode(4), 10);
  EXPECT_EQ(ExecutionMode(7), 13);
}

TEST_F(RecordingChannel, OversizedRequestIsRefusedWithoutSending) {
  std::vector<std::string> argv{"tool", std::string(70000, 'a')};
  ClientPtr process = RunCommand(argv, kRunTool);
  EXPECT_EQ(process->state(), kFailed);
  // The host never saw this request, so the exit value is -1 and not an error code from the host.
  EXPECT_EQ(process->WaitForExit(), -1);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(messages_.empty());
  // The id reserved for the failed start must not stay in the table.
  EXPECT_EQ(CChannel::Instance().Outstanding(), 0u);
}

TEST_F(RecordingChannel, TypeZeroPayloadIsCutIntoPieces) {
  // Two full payloads and five bytes over: the third message is a 16-byte header with the 5
  // remaining bytes.
  std::string payload(NK_CHANNEL_MAX_PAYLOAD * 2 + 5, 'p');
  ASSERT_TRUE(CChannel::Instance().Send(7, 0, 0, payload.data(), payload.size()));
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[0].size(), NK_CHANNEL_MAX_MESSAGE);
  EXPECT_EQ(messages_[2].size(), 16u + 5u);
}

TEST_F(RecordingChannel, RefusingSenderFailsTheStart) {
  accept_ = false;
  // No helper thread is needed, because a refused send ends the start without waiting for an
  // answer.
  ClientPtr process = RunCommand({"true"}, kRunTool);
  EXPECT_EQ(process->state(), kFailed);
  EXPECT_EQ(CChannel::Instance().Outstanding(), 0u);
}

TEST_F(RecordingChannel, EmptyArgumentVectorFailsAtOnce) {
  ClientPtr process = RunCommand({}, kRunTool);
  EXPECT_EQ(process->state(), kFailed);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RecordingChannel, IdCounterWrapsAndSkipsIdsInUse) {
  const uint32_t high = NK_MODULE_ID << 4;
  // The next id is the last one before the 20-bit counter wraps, and the one after it has counter
  // 0.
  CChannel::Instance().SetLastIdForTests(high | 0xFFFFE);
  ClientPtr last = StartRunning({"a"}, 0);
  EXPECT_EQ(last->id(), high | 0xFFFFF);
  ClientPtr wrapped = StartRunning({"b"}, 1);
  EXPECT_EQ(wrapped->id(), high | 0);
  // Both still run; wrapping again must skip them.
  CChannel::Instance().SetLastIdForTests(high | 0xFFFFE);
  // The counter passes 0xFFFFF and 0, both held by running programs, and settles on 1.
  ClientPtr skipped = StartRunning({"c"}, 2);
  EXPECT_EQ(skipped->id(), high | 1);
}

TEST_F(RecordingChannel, InboundOutputStreamsAndEnd) {
  ClientPtr process = StartRunning({"tool"}, 0);
  uint32_t id = process->id();
  EXPECT_TRUE(Answer(id, NK_MSG_STDOUT, 0, "one\r\ntwo\r\n"));
  EXPECT_TRUE(Answer(id, NK_MSG_STDERR, 0, "warn\r\n"));
  EXPECT_TRUE(Answer(id, NK_MSG_STDOUT, 0, ""));  // empty output: nothing changes
  EXPECT_FALSE(Answer(id, 9, 0));                 // unknown type
  EXPECT_EQ(process->state(), kRunning);
  // The value is a raw wait status, 3 << 8 for exit code 3. Ending a program takes its id out of
  // the table, so the late output below is refused, while the client object still serves the
  // output it already has.
  EXPECT_TRUE(Answer(id, NK_MSG_ENDED, 3 << 8));
  EXPECT_FALSE(CChannel::Instance().HasId(id));
  EXPECT_FALSE(Answer(id, NK_MSG_STDOUT, 0, "late"));
  EXPECT_EQ(process->WaitForExit(), 3 << 8);
  EXPECT_EQ(ConvertStatus(process->WaitForExit()), 3);
  EXPECT_EQ(process->GetOutput(0), "one\ntwo\n");
  EXPECT_EQ(process->GetOutput(1), "warn\n");
}

TEST_F(RecordingChannel, ShutdownReleasesRunningAndPendingWaitersAndRefusesNewStarts) {
  ClientPtr running = StartRunning({"long"}, 0);
  auto waiter = std::async(std::launch::async, [running] { return running->WaitForExit(); });
  // A start the host never acknowledges.
  auto pending = std::async(std::launch::async, [] { return RunCommand({"never"}, kRunTool); });
  // The start must have reached the sender before the shutdown; otherwise it could be refused up
  // front and the release of a waiting start would go untested.
  WaitForMessage(1);

  CChannel::Instance().Shutdown(true);
  // A program cut off by the shutdown reports 0 to its waiter, while a start that was still
  // pending becomes failed.
  EXPECT_EQ(waiter.get(), 0);
  ClientPtr never = pending.get();
  EXPECT_EQ(never->state(), kFailed);

  ClientPtr late = RunCommand({"late"}, kRunTool);
  EXPECT_EQ(late->state(), kFailed);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(messages_.size(), 2u);  // nothing sent after the shutdown
}

TEST(ConvertStatus, ExitCodeLowSignalHigh) {
  EXPECT_EQ(ConvertStatus(0), 0);
  EXPECT_EQ(ConvertStatus(1 << 8), 1);
  EXPECT_EQ(ConvertStatus(9), 9 << 8);  // killed by SIGKILL
  // The two bytes of the wait status trade places: 0x280 has exit code 2 and low byte 0x80, and
  // becomes 0x8002.
  EXPECT_EQ(ConvertStatus((2 << 8) | 0x80), 2 | (0x80 << 8));
}

}  // namespace
}  // namespace ipc
}  // namespace nk
