/*
 * Decodes a channel message into an execution request: a fixed header, up to two leading strings
 * chosen by mode bits, then the arguments. A single position moves through the payload, so the
 * parts must be taken in that order.
 */
#include "nkhost/execute_request.h"

#include <cstring>

#include "host/host_interface.h"

namespace nk {
namespace nkhost {

bool ParseExecuteRequest(const void* message, size_t length, ExecuteRequest& out,
                         std::string& error) {
  if (message == nullptr || length < sizeof(ChannelHeader)) {
    error = "channel message shorter than its header";
    return false;
  }
  ChannelHeader header;
  std::memcpy(&header, message, sizeof header);
  // The size in the header counts the header itself, so it must equal the full message length.
  if (header.size != length) {
    error = "channel message size " + std::to_string(header.size) + " does not match its length " +
            std::to_string(length);
    return false;
  }
  if (header.type != NK_MSG_EXECUTE) {
    error =
        "channel message of type " + std::to_string(header.type) + " is not an execution request";
    return false;
  }
  out = ExecuteRequest();
  out.id = header.id;
  out.mode = header.value;
  const char* text = static_cast<const char*>(message) + sizeof header;
  size_t size = length - sizeof header;
  size_t position = 0;
  // Takes text up to the next zero byte and moves position past it. It fails without moving when
  // no zero byte is left, an exhausted payload included.
  auto takeString = [&](std::string& into) {
    const void* zero = std::memchr(text + position, '\0', size - position);
    if (zero == nullptr) return false;
    size_t end = static_cast<size_t>(static_cast<const char*>(zero) - text);
    into.assign(text + position, end - position);
    position = end + 1;
    return true;
  };
  if ((header.value & static_cast<int32_t>(NK_MODE_FIRST_STRING)) != 0 && !takeString(out.first)) {
    error = "execution request without the zero byte of its first string";
    return false;
  }
  if ((header.value & static_cast<int32_t>(NK_MODE_SECOND_STRING)) != 0 &&
      !takeString(out.second)) {
    error = "execution request without the zero byte of its second string";
    return false;
  }
  // The arguments are separated by one zero byte each, with none after the
  // last: n separators give n + 1 arguments, empty ones included.
  size_t start = position;
  // With mode 8 and payload "ab\0ls\0-l", the first string takes "ab" and position becomes 3; the
  // loop then adds "ls" at i = 5 and "-l" at i = 8, the end. An empty rest still yields one empty
  // argument, which the next check rejects.
  for (size_t i = position; i <= size; ++i) {
    if (i == size || text[i] == '\0') {
      out.argv.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  if (out.argv.empty() || out.argv[0].empty()) {
    error = "execution request without a program name";
    return false;
  }
  return true;
}

// Nothing is quoted, so arguments holding blanks cannot be told apart in the result: "a b" and "c"
// read like "a", "b" and "c".
std::string JoinArguments(const std::vector<std::string>& argv) {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += argv[i];
  }
  return text;
}

}  // namespace nkhost
}  // namespace nk
