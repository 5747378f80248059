#include "hostcheck/channel_recorder.h"

#include <cstring>

#include "host/host_interface.h"

namespace nk {
namespace hostcheck {

void CChannelRecorder::NoteRequest(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  requested_.insert(id);
}

void CChannelRecorder::NoteRefusal(uint32_t id, int32_t status, int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_[id] = "the callback returned " + std::to_string(status) + " with the value " +
                 std::to_string(value);
}

bool CChannelRecorder::Refusal(uint32_t id, std::string& how) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = refused_.find(id);
  if (found == refused_.end()) return false;
  how = found->second;
  return true;
}

InboundMessage CChannelRecorder::Record(const void* message, int32_t length, bool insideCallback,
                                        bool onModuleThread) {
  InboundMessage record;
  record.length = length > 0 ? static_cast<uint32_t>(length) : 0;
  record.insideCallback = insideCallback;
  record.onModuleThread = onModuleThread;
  if (message != nullptr && record.length >= sizeof(ChannelHeader)) {
    ChannelHeader header;
    std::memcpy(&header, message, sizeof header);
    record.complete = true;
    record.size = header.size;
    record.id = header.id;
    record.type = header.type;
    record.value = header.value;
    record.payload.assign(static_cast<const char*>(message) + sizeof header,
                          record.length - sizeof header);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (record.complete) {
    record.requested = requested_.count(record.id) != 0;
    record.afterEnd = ended_.count(record.id) != 0;
    if (record.type == NK_MSG_START_FAILED || record.type == NK_MSG_ENDED) {
      ended_.insert(record.id);
    }
    byId_[record.id].push_back(messages_.size());
  }
  messages_.push_back(record);
  return record;
}

std::vector<InboundMessage> CChannelRecorder::MessagesFor(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<InboundMessage> out;
  auto found = byId_.find(id);
  if (found == byId_.end()) return out;
  for (size_t index : found->second) out.push_back(messages_[index]);
  return out;
}

std::vector<InboundMessage> CChannelRecorder::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

}  // namespace hostcheck
}  // namespace nk
