#include "nkhost/log_sink.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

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
  if (file_ >= 0) close(file_);
}

bool CLogSink::OpenFile(const std::string& path, std::string& error) {
  int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (file < 0) {
    error = "cannot open log file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ >= 0) close(file_);
  file_ = file;
  path_ = path;
  return true;
}

bool CLogSink::WritesToFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ >= 0;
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
  char head[128];
  std::snprintf(head, sizeof head, "%s %-8s %-6s ", stamp, LevelName(level).c_str(), source);
  std::string line = head;
  line.append(text, length);
  line.push_back('\n');

  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ >= 0 && AppendToFile(line)) return;
  // Standard error is the last resort: a failure there has nowhere to go.
  std::fwrite(line.data(), 1, line.size(), errors_);
  std::fflush(errors_);
}

bool CLogSink::AppendToFile(const std::string& line) {
  off_t end = lseek(file_, 0, SEEK_END);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t count = write(file_, line.data() + done, line.size() - done);
    if (count > 0) {
      done += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    int error = count < 0 ? errno : EIO;
    // The file keeps whole lines only: the part of this one goes again.
    if (done > 0 && end >= 0 && ftruncate(file_, end) != 0) {
      std::fprintf(errors_, "nkhost: cannot cut the partial line off the log file %s: %s\n",
                   path_.c_str(), std::strerror(errno));
    }
    std::fprintf(errors_,
                 "nkhost: cannot write the log file %s: %s; log lines go to standard error from "
                 "now on\n",
                 path_.c_str(), std::strerror(error));
    close(file_);
    file_ = -1;
    return false;
  }
  return true;
}

}  // namespace nkhost
}  // namespace nk
