// Notes every execution request the module sends and every message the host
// answers with, before the module's channel takes it: the checks compare the
// messages with the protocol byte by byte, the channel only keeps what the
// module needs of them.
#ifndef NK_HOSTCHECK_CHANNEL_RECORDER_H
#define NK_HOSTCHECK_CHANNEL_RECORDER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostcheck/inbound_message.h"

namespace nk {
namespace hostcheck {

class CChannelRecorder {
 public:
  // An execution request with this id went to the host.
  void NoteRequest(uint32_t id);
  // The host refused the request: the callback's status and result value.
  void NoteRefusal(uint32_t id, int32_t status, int32_t value);
  // True, with the text of the refusal, when the host refused the request.
  bool Refusal(uint32_t id, std::string& how);

  // Reads and keeps one inbound message; never reads beyond length bytes.
  InboundMessage Record(const void* message, int32_t length, bool insideCallback,
                        bool onModuleThread);

  // The messages for one id, in the order they came.
  std::vector<InboundMessage> MessagesFor(uint32_t id);
  // Every message so far, in the order they came.
  std::vector<InboundMessage> All();

 private:
  std::mutex mutex_;
  std::set<uint32_t> requested_;
  std::set<uint32_t> ended_;
  std::map<uint32_t, std::string> refused_;
  std::vector<InboundMessage> messages_;
  std::map<uint32_t, std::vector<size_t>> byId_;
};

}  // namespace hostcheck
}  // namespace nk

#endif
