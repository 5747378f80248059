// The process channel to the host: outbound execution requests, the table of
// outstanding processes and the inbound messages that fill their clients.
#ifndef NK_IPC_CHANNEL_H
#define NK_IPC_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "ipc/client.h"

namespace nk {
namespace ipc {

// Hands one framed message to the host; true when the host took it.
using Sender = std::function<bool(void* buffer, size_t size)>;

constexpr uint32_t kIdCounterMask = 0xFFFFF;
constexpr uint32_t kMaxIdAttempts = 0x100000;

class CChannel {
 public:
  static CChannel& Instance();

  void RegisterSender(uint32_t moduleId, Sender sender);

  // Frames and sends one message. Type-0 payloads are cut into pieces of at
  // most 65,536 bytes each; any other message over that size is refused.
  bool Send(uint32_t id, uint32_t type, int32_t value, const void* payload, size_t length);

  // Sends an execution request and waits until the client leaves Pending.
  ClientPtr StartProcess(const std::vector<std::string>& argv, int32_t mode,
                         const std::string& first, const std::string& second);

  // One inbound message (control code 4). False when refused.
  bool HandleInbound(const void* message, int32_t length);

  // Ends every outstanding process and empties the table; `closed` refuses (or
  // with false, allows again) later starts.
  void Shutdown(bool closed);
  // A new session: starts are accepted again after a shutdown.
  void Reopen();
  // The module is closing: Shutdown(true) came and no Reopen since.
  bool Closed();

  // Introspection for tests and the reference host.
  size_t Outstanding();
  void SetLastIdForTests(uint32_t id);
  bool HasId(uint32_t id);

 private:
  CChannel() = default;

  std::mutex mutex_;
  Sender sender_;
  uint32_t moduleId_ = 0;
  std::map<uint32_t, ClientPtr> table_;
  uint32_t lastId_ = 0;
  bool closed_ = false;
};

// The execution request text: optional leading strings, then the argument
// vector separated by zero bytes.
std::string BuildRequestText(const std::vector<std::string>& argv, int32_t mode,
                             const std::string& first, const std::string& second);

}  // namespace ipc
}  // namespace nk

#endif
