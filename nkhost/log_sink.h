// Where log lines go: standard error or a file, one line each with a
// timestamp, the level and its source (the module or the host itself).
//
// Every write to the file is checked. When one fails (a full disk, a size
// limit, an I/O error), the partial line is cut off again so that the file
// ends with a whole line, one notice names the file and the error on
// standard error, and that line and every later one go to standard error.
#ifndef NKHOST_LOG_SINK_H
#define NKHOST_LOG_SINK_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace nk {
namespace nkhost {

constexpr int32_t kLevelDetail = 0;
constexpr int32_t kLevelProgress = 25;
constexpr int32_t kLevelFailure = 50;
constexpr int32_t kLevelSerious = 75;

class CLogSink {
 public:
  // errors: standard error, or a stream of a test.
  explicit CLogSink(FILE* errors = stderr) : errors_(errors) {}
  ~CLogSink();
  CLogSink(const CLogSink&) = delete;
  CLogSink& operator=(const CLogSink&) = delete;

  // Appends to path instead of standard error. False with errno text.
  bool OpenFile(const std::string& path, std::string& error);

  // True while lines go to the log file: one was opened and no write failed.
  bool WritesToFile();

  void SetThreshold(int32_t threshold) { threshold_.store(threshold); }
  int32_t Threshold() const { return threshold_.load(); }

  // True when a line of this level passes the threshold.
  bool Passes(int32_t level) const;

  // A line of the module, as it sent it (trailing zero bytes and line feeds
  // are dropped). The module filters by the threshold itself.
  void WriteModuleLine(int32_t level, const char* text, size_t length);

  // A line of the host itself, filtered by the threshold.
  void Host(int32_t level, const std::string& text);

 private:
  void Write(int32_t level, const char* source, const char* text, size_t length);
  // Appends the line to the file; on failure cuts the file back to where it
  // ended and reports the error on the error stream. Caller holds mutex_.
  bool AppendToFile(const std::string& line);

  std::mutex mutex_;
  FILE* errors_;
  int file_ = -1;
  std::string path_;
  std::atomic<int32_t> threshold_{25};
};

// "detail", "progress", "failure", "serious" or the number.
std::string LevelName(int32_t level);

}  // namespace nkhost
}  // namespace nk

#endif
