#include "hostcheck/host_channel.h"

#include <cstdlib>
#include <cstring>

#include "host/host_link.h"
#include "ipc/channel.h"

namespace nk {
namespace hostcheck {
namespace {

// Set while this thread is inside the host callback with an execution request.
thread_local bool tInsideSend = false;

}  // namespace

CHostChannel::~CHostChannel() {
  // Only the own thread: the module's channel may be gone by now.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (deliverer_.joinable()) deliverer_.join();
}

void CHostChannel::Register() {
  ipc::CChannel::Instance().RegisterSender(
      kModuleId, [this](void* buffer, size_t size) { return Send(buffer, size); });
}

void CHostChannel::Start(std::thread::id moduleThread) {
  std::lock_guard<std::mutex> lock(mutex_);
  moduleThread_ = moduleThread;
  stopping_ = false;
  if (!deliverer_.joinable()) deliverer_ = std::thread([this] { DeliverLate(); });
}

void CHostChannel::Shutdown() {
  ipc::CChannel::Instance().Shutdown(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (deliverer_.joinable()) deliverer_.join();
}

bool CHostChannel::Send(void* buffer, size_t size) {
  ChannelHeader header;
  std::memcpy(&header, buffer, sizeof header);
  recorder_.NoteRequest(header.id);
  HostRequest request = MakeHostRequest(NK_KIND_CHANNEL, NK_SUBKIND_CHANNEL_DATA);
  request.length = static_cast<uint32_t>(size);
  request.data = buffer;
  int32_t status = -1;
  int32_t value = -1;
  tInsideSend = true;
  bool called = CallHost(request, &status, &value);
  tInsideSend = false;
  // The bytes are the module's: spoilt once the callback returned, so that a
  // host that kept the pointer instead of a copy runs no program of ours.
  std::memset(buffer, 0xEE, size);
  std::free(buffer);
  bool taken = called && status == 0 && value == 0;
  if (!taken) recorder_.NoteRefusal(header.id, status, value);
  return taken;
}

int32_t CHostChannel::Inbound(const void* message, int32_t length) {
  bool onModuleThread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onModuleThread = std::this_thread::get_id() == moduleThread_;
  }
  InboundMessage record = recorder_.Record(message, length, tInsideSend, onModuleThread);
  if (tInsideSend && record.complete && record.size == record.length) {
    // Taking it now would wait for the channel's lock, which this very thread
    // holds further up.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      late_.emplace_back(static_cast<const char*>(message), record.length);
    }
    changed_.notify_all();
    return 0;
  }
  if (tInsideSend) return -1;
  return ipc::CChannel::Instance().HandleInbound(message, length) ? 0 : -1;
}

void CHostChannel::DeliverLate() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !late_.empty(); });
    if (late_.empty()) return;
    std::string message = std::move(late_.front());
    late_.pop_front();
    lock.unlock();
    ipc::CChannel::Instance().HandleInbound(message.data(), static_cast<int32_t>(message.size()));
    lock.lock();
  }
}

}  // namespace hostcheck
}  // namespace nk
