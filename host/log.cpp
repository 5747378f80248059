#include "host/log.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/host_link.h"

namespace nk {
namespace {

constexpr int kLineBuffer = 512;

// The host's threshold, asked afresh for every line. Returns false when there
// is no host to ask.
bool QueryThreshold(int32_t* threshold) {
  HostRequest request = MakeHostRequest(NK_KIND_LOG, NK_SUBKIND_LOG_LEVEL_QUERY);
  int32_t status = 0;
  return CallHost(request, &status, threshold);
}

void SendLine(int level, const char* text, size_t length) {
  HostRequest request = MakeHostRequest(NK_KIND_LOG, NK_SUBKIND_LOG_LINE);
  request.level = level;
  request.length = static_cast<uint32_t>(length);
  request.data = text;
  CallHost(request, nullptr, nullptr);
}

}  // namespace

void Log(int level, const char* format, ...) {
  if (GetHostCallback() == nullptr || format == nullptr) return;
  int32_t threshold = 0;
  if (!QueryThreshold(&threshold)) return;
  if (threshold != -1 && threshold > level) return;

  // Every line starts with the calling thread's identity, right-aligned in 20
  // columns, then "# ".
  char thread[32];
  std::snprintf(thread, sizeof thread, "%lu", static_cast<unsigned long>(pthread_self()));

  char buffer[kLineBuffer];
  int prefix = std::snprintf(buffer, sizeof buffer, "%20s# ", thread);
  if (prefix <= 0 || prefix >= kLineBuffer) return;

  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int body =
      std::vsnprintf(buffer + prefix, sizeof buffer - static_cast<size_t>(prefix), format, args);
  va_end(args);
  if (body <= 0) {
    va_end(again);
    return;
  }
  size_t total = static_cast<size_t>(prefix) + static_cast<size_t>(body);
  if (total < static_cast<size_t>(kLineBuffer)) {
    va_end(again);
    SendLine(level, buffer, total + 1);
    return;
  }
  if (level != kLogDetail) {
    // Cut to 511 characters and the terminating zero.
    va_end(again);
    SendLine(level, buffer, kLineBuffer);
    return;
  }
  // A long detail line is sent whole: format it again into a buffer of its
  // exact size.
  char* whole = static_cast<char*>(std::malloc(total + 1));
  if (whole == nullptr) {
    va_end(again);
    return;
  }
  std::snprintf(whole, total + 1, "%20s# ", thread);
  int second =
      std::vsnprintf(whole + prefix, total + 1 - static_cast<size_t>(prefix), format, again);
  va_end(again);
  if (second == body) SendLine(level, whole, total + 1);
  std::free(whole);
}

}  // namespace nk
