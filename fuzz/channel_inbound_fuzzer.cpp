// The host's channel messages (control code 4) with arbitrary bytes and
// lengths, against a table that holds live clients: some running, one whose
// start is not yet acknowledged. Afterwards every client is ended and its
// output read back line by line.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/host_interface.h"
#include "ipc/channel.h"
#include "ipc/client.h"

namespace {

using nk::ipc::CChannel;
using nk::ipc::ClientPtr;

std::mutex gMutex;
std::condition_variable gSent;
std::deque<uint32_t> gRequests;  // ids of the execution requests sent

bool Sender(void* buffer, size_t size) {
  ChannelHeader header;
  std::memcpy(&header, buffer, sizeof header);
  std::free(buffer);
  if (size < sizeof header || header.type != NK_MSG_EXECUTE) std::abort();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gRequests.push_back(header.id);
  }
  gSent.notify_all();
  return true;
}

uint32_t NextRequest() {
  std::unique_lock<std::mutex> lock(gMutex);
  gSent.wait(lock, [] { return !gRequests.empty(); });
  uint32_t id = gRequests.front();
  gRequests.pop_front();
  return id;
}

// A well-formed message, as the host sends it.
void Deliver(uint32_t id, uint32_t type, int32_t value) {
  ChannelHeader header;
  header.size = sizeof header;
  header.id = id;
  header.type = type;
  header.value = value;
  CChannel::Instance().HandleInbound(&header, sizeof header);
}

// Program starts, each from a thread of its own (RunCommand returns only once
// the start is acknowledged). The threads live as long as the fuzzer, so that
// no input pays for (or piles up the sanitizers' records of) new threads.
class Starter {
 public:
  Starter() : thread_([this] { Loop(); }) {}

  // Asks for a start and returns the id of its execution request.
  uint32_t Launch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client_.reset();
      pending_ = true;
    }
    changed_.notify_all();
    return NextRequest();
  }
  // Waits until RunCommand has returned; the client it gave.
  nk::ipc::ClientPtr Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    return client_;
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_ && !client_; });
      }
      ClientPtr client = nk::ipc::RunCommand({"program", "argument"}, nk::ipc::kRunTool);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = client;
        pending_ = false;
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  ClientPtr client_;
  std::thread thread_;
};

constexpr size_t kStarters = 4;
Starter* gStarters = nullptr;

void WriteWord(std::string& bytes, size_t offset, uint32_t word) {
  if (bytes.size() >= offset + 4) std::memcpy(&bytes[offset], &word, 4);
}

// The lines ReadLine gives, put back together, are the whole output.
void CheckLines(const ClientPtr& client, int stream) {
  std::string whole = client->GetOutput(stream);
  if (whole.find('\r') != std::string::npos) std::abort();
  std::string joined, line;
  bool first = true;
  while (client->ReadLine(stream, line)) {
    if (!first) joined.push_back('\n');
    joined += line;
    first = false;
  }
  if (!whole.empty() && whole.back() == '\n') joined.push_back('\n');
  if (joined != whole) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CChannel::Instance().RegisterSender(NK_MODULE_ID, &Sender);
  gStarters = new Starter[kStarters];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nk::fuzz::Bytes bytes(data, size);
  const size_t running = 1 + bytes.Byte() % (kStarters - 1);
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < running; ++i) {
    ids.push_back(gStarters[i].Launch());
    Deliver(ids.back(), NK_MSG_STARTED, 0);
    gStarters[i].Finish();
  }
  ids.push_back(gStarters[running].Launch());  // left waiting for its acknowledgement

  while (!bytes.empty()) {
    const uint8_t control = bytes.Byte();
    const size_t length = bytes.Word16() % 1024;
    std::string message = bytes.Take(length);
    if (control & 1) WriteWord(message, 4, ids[(control >> 4) % ids.size()]);
    if (control & 2) WriteWord(message, 0, static_cast<uint32_t>(message.size()));
    if (control & 4) WriteWord(message, 8, 1u + (control >> 5) % 6);
    // An exactly sized copy, so that any read past the end is seen.
    std::vector<unsigned char> buffer(message.begin(), message.end());
    int32_t given = static_cast<int32_t>(buffer.size());
    if (control & 8) given = (control & 16) ? -given : given / 2;
    CChannel::Instance().HandleInbound(buffer.empty() ? nullptr : buffer.data(), given);
  }

  for (uint32_t id : ids) {
    if (CChannel::Instance().HasId(id)) Deliver(id, NK_MSG_ENDED, 0);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ClientPtr client = gStarters[i].Finish();
    CheckLines(client, 0);
    CheckLines(client, 1);
  }
  if (CChannel::Instance().Outstanding() != 0) std::abort();
  return 0;
}
