// Whole reads and writes on the tool socket of the model test (nk_sim_tool and
// the bridge that answers it): an argument vector goes as a count and
// length-prefixed words, the answer as an exit code and two length-prefixed
// texts.
#ifndef NK_TESTS_MODEL_SOCKET_IO_H
#define NK_TESTS_MODEL_SOCKET_IO_H

#include <unistd.h>

#include <cstdint>
#include <string>

namespace nk {
namespace testing {

inline bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteText(int fd, const std::string& text) {
  uint32_t size = static_cast<uint32_t>(text.size());
  return WriteAll(fd, &size, sizeof size) && WriteAll(fd, text.data(), text.size());
}

inline bool ReadText(int fd, std::string& text) {
  uint32_t size = 0;
  if (!ReadAll(fd, &size, sizeof size) || size > (64u << 20)) return false;
  text.resize(size);
  return size == 0 || ReadAll(fd, &text[0], size);
}

}  // namespace testing
}  // namespace nk

#endif
