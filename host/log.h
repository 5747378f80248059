// Logging through the host: every line is formatted here, prefixed with the
// calling thread's identity, filtered by the host's threshold and handed over.
#ifndef NK_HOST_LOG_H
#define NK_HOST_LOG_H

namespace nk {

constexpr int kLogDetail = 0;
constexpr int kLogProgress = 25;
constexpr int kLogFailure = 50;
constexpr int kLogSerious = 75;

// printf-style. Lines up to 511 characters are formatted on the stack.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace nk

#endif
