#include "ipc/client.h"

#include <cstring>

#include "ipc/channel.h"

namespace nk {
namespace ipc {
namespace {

// Consumed text is dropped from the front once it is large and at least half
// of the stream, so reading line by line stays linear.
constexpr size_t kCompactAbove = 1 << 16;

bool ValidStream(int stream) {
  return stream == 0 || stream == 1;
}

}  // namespace

// The caller holds the client's mutex. The bytes a, CR, LF, b are stored as a, LF, b.
void client::Stream::Append(const char* bytes, size_t length) {
  const char* end = bytes + length;
  while (bytes < end) {
    const void* found = std::memchr(bytes, '\r', static_cast<size_t>(end - bytes));
    const char* stop = found ? static_cast<const char*>(found) : end;
    text.append(bytes, static_cast<size_t>(stop - bytes));
    bytes = found ? stop + 1 : end;
  }
}

int32_t client::state() {
  std::lock_guard<std::mutex> lock(mutex);
  return state_;
}

int32_t client::value() {
  std::lock_guard<std::mutex> lock(mutex);
  return value_;
}

uint32_t client::id() {
  std::lock_guard<std::mutex> lock(mutex);
  return id_;
}

void client::Finish(int32_t state, int32_t value) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    state_ = state;
    value_ = value;
  }
  changed.notify_all();
}

int32_t client::WaitForExit() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return state_ != kRunning && state_ != kPending; });
  return value_;
}

// Lines already taken by ReadLine are left out. Nothing is consumed here, so a second call returns
// the same text.
std::string client::GetOutput(int stream) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return state_ != kRunning && state_ != kPending; });
  if (!ValidStream(stream)) return std::string();
  return streams[stream].Rest();
}

std::string client::TakeOutput(int stream) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return state_ != kRunning && state_ != kPending; });
  if (!ValidStream(stream)) return std::string();
  Stream& s = streams[stream];
  std::string text = std::move(s.text);
  text.erase(0, s.consumed);
  s.text.clear();
  s.consumed = 0;
  s.scanned = 0;
  return text;
}

bool client::ReadLine(int stream, std::string& out) {
  if (!ValidStream(stream)) return false;
  std::unique_lock<std::mutex> lock(mutex);
  Stream& s = streams[stream];
  for (;;) {
    if (s.scanned < s.consumed) s.scanned = s.consumed;
    size_t feed = s.text.find('\n', s.scanned);
    if (feed != std::string::npos) {
      out.assign(s.text, s.consumed, feed - s.consumed);
      s.consumed = feed + 1;
      s.scanned = s.consumed;
      // With 70,000 bytes consumed, a text of 100,000 is cut to the remaining 30,000, while one of
      // 200,000 is left alone until more is read.
      if (s.consumed > kCompactAbove && s.consumed * 2 > s.text.size()) {
        s.text.erase(0, s.consumed);
        s.consumed = 0;
        s.scanned = 0;
      }
      return true;
    }
    s.scanned = s.text.size();
    if (state_ != kRunning && state_ != kPending) {
      if (s.consumed >= s.text.size()) return false;
      out.assign(s.text, s.consumed, std::string::npos);
      s.text.clear();
      s.consumed = 0;
      s.scanned = 0;
      return true;
    }
    // HandleInbound signals after each message it accepts. While the program runs, a wake-up
    // without a new line feed scans just the added bytes and waits again.
    changed.wait(lock);
  }
}

// The values 2 and 4 exclude each other: flags 0 give 2, kRunFlagMode1 gives 3, kRunFlagMode4
// gives 4 and both give 5, before the leading-string bit is added.
int32_t ExecutionMode(int flags) {
  int32_t mode = 2;
  if (flags & kRunFlagMode1) mode |= 1;
  if (flags & kRunFlagMode4) {
    mode &= ~2;
    mode |= 4;
  }
  if (flags & kRunFlagLeadingString) mode |= static_cast<int32_t>(NK_MODE_FIRST_STRING);
  return mode;
}

ClientPtr RunCommand(const std::vector<std::string>& argv, int flags) {
  return CChannel::Instance().StartProcess(argv, ExecutionMode(flags), std::string(),
                                           std::string());
}

std::string JoinCommand(const std::vector<std::string>& argv) {
  std::string joined;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += argv[i];
  }
  return joined;
}

}  // namespace ipc
}  // namespace nk
