// The host's log file: it opens and grows past 2 GiB on every build, and a
// write that fails is neither silent nor leaves half a line behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nkhost/log_sink.h"
#include "nkhost/tests/host_process.h"

namespace nk {
namespace nkhost {
namespace {

using testing::CTempDir;

constexpr int64_t kGiB = int64_t{1} << 30;

// The fixtures use the 64-bit calls, whatever the build's own file offsets.
int64_t FileSize(const std::string& path) {
  struct stat64 info;
  return stat64(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// The bytes of the file from offset on (a sparse file is not read whole).
std::string ReadFrom(const std::string& path, int64_t offset) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t count;
  while ((count = pread64(fd, buffer, sizeof buffer, static_cast<off64_t>(offset))) > 0) {
    text.append(buffer, static_cast<size_t>(count));
    offset += count;
  }
  close(fd);
  return text;
}

// A stream in memory that stands in for standard error (a file would be
// subject to the size limit of the test as well).
class CErrorStream {
 public:
  CErrorStream() : stream_(open_memstream(&data_, &size_)) {}
  ~CErrorStream() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(data_);
  }
  FILE* Get() { return stream_; }
  std::string Text() {
    std::fflush(stream_);
    return std::string(data_ != nullptr ? data_ : "", size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

TEST(LogFileTest, AppendsWholeLinesBeyondTwoGiB) {
  EXPECT_EQ(sizeof(off_t), 8u) << "built without large-file support";
  const int64_t sizes[] = {0, 2 * kGiB - 5, 2 * kGiB, 3 * kGiB};
  for (int64_t size : sizes) {
    CTempDir dir;
    std::string path = dir.Path() + "/nkhost.log";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_LARGEFILE, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate64(fd, static_cast<off64_t>(size)), 0);
    close(fd);

    CErrorStream errors;
    {
      CLogSink log(errors.Get());
      std::string error;
      ASSERT_TRUE(log.OpenFile(path, error)) << size << ": " << error;
      log.Host(kLevelFailure, "first line after " + std::to_string(size) + " bytes");
      log.WriteModuleLine(kLevelProgress, "a line of the module\n", 22);
      EXPECT_TRUE(log.WritesToFile()) << size;
    }
    std::string tail = ReadFrom(path, size);
    EXPECT_NE(tail.find(" failure  nkhost first line after " + std::to_string(size) + " bytes\n"),
              std::string::npos)
        << size << ": " << tail;
    EXPECT_NE(tail.find(" progress module a line of the module\n"), std::string::npos) << tail;
    EXPECT_EQ(FileSize(path), size + static_cast<int64_t>(tail.size()));
    EXPECT_EQ(errors.Text(), "") << size;
  }
}

TEST(LogFileTest, AFullDiskSendsTheLinesToStandardError) {
  CErrorStream errors;
  {
    CLogSink log(errors.Get());
    std::string error;
    ASSERT_TRUE(log.OpenFile("/dev/full", error)) << error;
    log.Host(kLevelFailure, "the first line");
    EXPECT_FALSE(log.WritesToFile());
    log.Host(kLevelFailure, "the second line");
  }
  std::string text = errors.Text();
  const std::string notice =
      "nkhost: cannot write the log file /dev/full: No space left on device; log lines go to "
      "standard error from now on\n";
  size_t at = text.find(notice);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(notice, at + 1), std::string::npos) << "one notice only: " << text;
  size_t first = text.find(" failure  nkhost the first line\n");
  size_t second = text.find(" failure  nkhost the second line\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(at, first);
  EXPECT_LT(first, second);
}

// A file size limit cuts a write short: the part written is taken back.
TEST(LogFileTest, AShortWriteLeavesNoPartialLine) {
  CTempDir dir;
  std::string path = dir.Path() + "/nkhost.log";
  CErrorStream errors;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  {
    CLogSink log(errors.Get());
    std::string error;
    ASSERT_TRUE(log.OpenFile(path, error)) << error;
    log.Host(kLevelFailure, "a whole line");
    int64_t whole = FileSize(path);
    struct rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(whole + 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    log.Host(kLevelFailure, "a line that does not fit below the limit");
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(log.WritesToFile());
    EXPECT_EQ(FileSize(path), whole);
  }
  signal(SIGXFSZ, savedHandler);
  std::string file = testing::ReadFile(path);
  EXPECT_NE(file.find(" failure  nkhost a whole line\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("does not fit"), std::string::npos) << file;
  std::string text = errors.Text();
  EXPECT_NE(text.find("nkhost: cannot write the log file " + path + ": File too large"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" failure  nkhost a line that does not fit below the limit\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace nkhost
}  // namespace nk
