#include "ipc/channel.h"

#include <cstdlib>
#include <cstring>

namespace nk {
namespace ipc {
namespace {

constexpr size_t kHeaderSize = sizeof(ChannelHeader);

// Copies the word out because the message may start at any address, where a direct uint32_t read
// could be misaligned.
uint32_t ReadWord(const unsigned char* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

CChannel& CChannel::Instance() {
  static CChannel channel;
  return channel;
}

// Has to come before the first start, since Send fails without a sender. It also lifts an earlier
// Shutdown(true).
void CChannel::RegisterSender(uint32_t moduleId, Sender sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = std::move(sender);
  moduleId_ = moduleId;
  closed_ = false;
}

// Takes no lock itself, because StartProcess calls it with mutex_ held and std::mutex is not
// recursive. With type 0, 150,000 bytes go out as pieces of 65,536, 65,536 and 18,928 under the
// same id. False can come after earlier pieces were already taken.
bool CChannel::Send(uint32_t id, uint32_t type, int32_t value, const void* payload, size_t length) {
  if (!sender_) return false;
  if (length + kHeaderSize > NK_CHANNEL_MAX_MESSAGE && type != 0) return false;
  const unsigned char* bytes = static_cast<const unsigned char*>(payload);
  size_t offset = 0;
  // The body runs once even for length 0, so an empty payload still sends its header.
  do {
    size_t piece = length - offset;
    if (piece > NK_CHANNEL_MAX_PAYLOAD) piece = NK_CHANNEL_MAX_PAYLOAD;
    size_t size = piece + kHeaderSize;
    // The buffer is handed to the sender, which releases it after the host
    // callback returned.
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(size));
    if (buffer == nullptr) return false;
    ChannelHeader header;
    header.size = static_cast<uint32_t>(size);
    header.id = id;
    header.type = type;
    header.value = value;
    std::memcpy(buffer, &header, kHeaderSize);
    if (piece > 0) std::memcpy(buffer + kHeaderSize, bytes + offset, piece);
    if (!sender_(buffer, size)) return false;
    offset += piece;
  } while (offset < length);
  return true;
}

// With the first-string bit set, first "x" and argv {"a", "b"} give the five bytes x, 0, a, 0, b.
// Each leading string is closed by a zero byte, while the last argument has none.
std::string BuildRequestText(const std::vector<std::string>& argv, int32_t mode,
                             const std::string& first, const std::string& second) {
  std::string text;
  if (mode & static_cast<int32_t>(NK_MODE_FIRST_STRING)) {
    text += first;
    text.push_back('\0');
  }
  if (mode & static_cast<int32_t>(NK_MODE_SECOND_STRING)) {
    text += second;
    text.push_back('\0');
  }
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text.push_back('\0');
    text += argv[i];
  }
  return text;
}

ClientPtr CChannel::StartProcess(const std::vector<std::string>& argv, int32_t mode,
                                 const std::string& first, const std::string& second) {
  ClientPtr process = std::make_shared<client>();
  if (argv.empty()) {
    process->Finish(kFailed, -1);
    return process;
  }
  std::string text = BuildRequestText(argv, mode, first, second);
  {
    // Held from the id search to the insertion into table_. A reply that arrives early blocks in
    // HandleInbound until the client can be found, so the sender must not deliver it on this same
    // thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      process->Finish(kFailed, -1);
      return process;
    }
    uint32_t id = 0;
    bool found = false;
    uint32_t candidate = lastId_;
    for (uint32_t attempt = 0; attempt < kMaxIdAttempts; ++attempt) {
      candidate = ((candidate + 1) & kIdCounterMask) | (moduleId_ << 4);
      if (table_.find(candidate) == table_.end()) {
        id = candidate;
        found = true;
        break;
      }
    }
    if (!found) {
      process->Finish(kFailed, -1);
      return process;
    }
    lastId_ = id;
    {
      std::lock_guard<std::mutex> clientLock(process->mutex);
      process->id_ = id;
    }
    if (!Send(id, NK_MSG_EXECUTE, mode, text.data(), text.size())) {
      process->Finish(kFailed, -1);
      return process;
    }
    table_.emplace(id, process);
  }
  std::unique_lock<std::mutex> wait(process->mutex);
  // mutex_ is free again here, or HandleInbound could not deliver the answer. The predicate also
  // covers an answer that came before this wait began.
  process->changed.wait(wait, [&] { return process->state_ != kPending; });
  return process;
}

bool CChannel::HandleInbound(const void* message, int32_t length) {
  // Never read outside the bytes given: the header must be complete and its
  // size must be the length received.
  if (message == nullptr || length < static_cast<int32_t>(kHeaderSize)) return false;
  const unsigned char* bytes = static_cast<const unsigned char*>(message);
  uint32_t size = ReadWord(bytes);
  if (size != static_cast<uint32_t>(length)) return false;
  uint32_t id = ReadWord(bytes + 4);
  uint32_t type = ReadWord(bytes + 8);
  int32_t value = static_cast<int32_t>(ReadWord(bytes + 12));

  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = table_.find(id);
  if (entry == table_.end()) return false;
  // This copy keeps the client, and its mutex locked below, alive when an erase drops the table's
  // reference.
  ClientPtr process = entry->second;
  {
    std::lock_guard<std::mutex> clientLock(process->mutex);
    switch (type) {
      case NK_MSG_STDOUT:
      case NK_MSG_STDERR:
        if (size > kHeaderSize) {
          process->streams[type == NK_MSG_STDOUT ? 0 : 1].Append(
              reinterpret_cast<const char*>(bytes + kHeaderSize), size - kHeaderSize);
        }
        break;
      case NK_MSG_STARTED:
        process->state_ = kRunning;
        process->value_ = value;
        break;
      case NK_MSG_START_FAILED:
        process->state_ = kFailed;
        process->value_ = value;
        table_.erase(entry);
        break;
      case NK_MSG_ENDED:
        process->state_ = kEnded;
        process->value_ = value;
        table_.erase(entry);
        break;
      default:
        return false;
    }
  }
  process->changed.notify_all();
  return true;
}

// Running clients end with value 0 and pending ones fail with -1, which releases callers blocked
// on them. Later messages for these ids are refused, as the table no longer holds them.
void CChannel::Shutdown(bool closed) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : table_) {
    ClientPtr& process = entry.second;
    bool wake = false;
    {
      std::lock_guard<std::mutex> clientLock(process->mutex);
      if (process->state_ == kRunning) {
        process->state_ = kEnded;
        process->value_ = 0;
        wake = true;
      } else if (process->state_ == kPending) {
        // The start will never be acknowledged now.
        process->state_ = kFailed;
        process->value_ = -1;
        wake = true;
      }
    }
    if (wake) process->changed.notify_all();
  }
  table_.clear();
  closed_ = closed;
}

void CChannel::Reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = false;
}

bool CChannel::Closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

size_t CChannel::Outstanding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_.size();
}

void CChannel::SetLastIdForTests(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastId_ = id;
}

bool CChannel::HasId(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_.count(id) != 0;
}

}  // namespace ipc
}  // namespace nk
