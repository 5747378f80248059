// Runs the nkhost program for a test: arguments, environment, standard
// input, and everything it printed with its exit status.
#ifndef NKHOST_TESTS_HOST_PROCESS_H
#define NKHOST_TESTS_HOST_PROCESS_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nk {
namespace nkhost {
namespace testing {

struct HostRun {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct HostRunOptions {
  std::string path;                 // PATH of the host; empty: inherited
  std::vector<std::string> env;     // more NAME=VALUE entries
  std::string workDir;              // where nkhost starts; empty: inherited
  std::vector<std::string> prefix;  // a program that runs nkhost, with its arguments
  int timeoutSeconds = 120;
};

class CHostProcess {
 public:
  CHostProcess() = default;
  ~CHostProcess();
  bool Start(const std::vector<std::string>& args, const HostRunOptions& options);
  void Write(const std::string& text);
  void CloseInput();
  void Signal(int signal);
  // Waits for the end (killing the host after the timeout).
  HostRun Wait(int timeoutSeconds);
  std::string Out();
  std::string Err();
  pid_t Pid() const { return pid_; }

 private:
  void Collect();

  pid_t pid_ = -1;
  int input_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string outText_;
  std::string errText_;
};

// Runs nkhost with the arguments and returns when it has ended.
HostRun RunHost(const std::vector<std::string>& args, const HostRunOptions& options = {},
                const std::string& input = std::string());

// A fresh directory under /tmp, removed by the destructor.
class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  const std::string& Path() const { return path_; }
  // Writes a file (relative to the directory); executable when asked.
  std::string WriteFile(const std::string& name, const std::string& text, bool executable = false);

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace testing
}  // namespace nkhost
}  // namespace nk

#endif
