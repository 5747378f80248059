/*
 * Formats log lines and writes them under one mutex to the file from OpenFile, or to standard
 * error while no file is open. Host lines go through Passes first; module lines go straight to
 * Write.
 */
#include "nkhost/log_sink.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace nk {
namespace nkhost {

std::string LevelName(int32_t level) {
  switch (level) {
    case kLevelDetail:
      return "detail";
    case kLevelProgress:
      return "progress";
    case kLevelFailure:
      return "failure";
    case kLevelSerious:
      return "serious";
    default:
      return "level " + std::to_string(level);
  }
}

CLogSink::~CLogSink() {
  if (file_ != nullptr) std::fclose(file_);
}

bool CLogSink::OpenFile(const std::string& path, std::string& error) {
  // The "e" flag sets close-on-exec, so programs the host spawns do not inherit the log file. A
  // failed open leaves the current destination in use.
  FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) {
    error = "cannot open log file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  return true;
}

bool CLogSink::Passes(int32_t level) const {
  int32_t threshold = threshold_.load();
  // A threshold of -1 lets everything through; with 25, level 50 passes and level 0 does not.
  return threshold == -1 || level >= threshold;
}

void CLogSink::WriteModuleLine(int32_t level, const char* text, size_t length) {
  Write(level, "module", text, length);
}

void CLogSink::Host(int32_t level, const std::string& text) {
  if (!Passes(level)) return;
  Write(level, "nkhost", text.data(), text.size());
}

void CLogSink::Write(int32_t level, const char* source, const char* text, size_t length) {
  while (length > 0 && (text[length - 1] == '\0' || text[length - 1] == '\n')) --length;
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char stamp[64];
  size_t used = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + used, sizeof stamp - used, ".%03d", static_cast<int>(now.tv_usec / 1000));
  std::string name = LevelName(level);
  // One lock covers prefix, text and line feed, so lines from different threads cannot mix.
  std::lock_guard<std::mutex> lock(mutex_);
  FILE* out = file_ != nullptr ? file_ : stderr;
  std::fprintf(out, "%s %-8s %-6s ", stamp, name.c_str(), source);
  std::fwrite(text, 1, length, out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace nkhost
}  // namespace nk
