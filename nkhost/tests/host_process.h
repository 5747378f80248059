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
  // Wait until what the host printed to standard output (or error) holds
  // text at or after `from`; false after `seconds`, a net for a host that
  // hangs.
  bool AwaitOut(const std::string& text, size_t from = 0, int seconds = kAwaitSeconds);
  bool AwaitErr(const std::string& text, size_t from = 0, int seconds = kAwaitSeconds);
  pid_t Pid() const { return pid_; }

  static constexpr int kAwaitSeconds = 120;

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

// nkhost serving the module (the serve command), given one command line at
// a time.
class CServedHost {
 public:
  // Starts "nkhost ARGS serve".
  bool Start(const std::vector<std::string>& args, const HostRunOptions& options);
  // Gives the service one command line (without its newline).
  void Give(const std::string& line);
  // Waits for the outcome of the last line given: the exit code the service
  // prints after it, -1 when none came. `out` is what it printed for the
  // line up to that code.
  int Outcome(std::string* out = nullptr);
  // Ctrl-C, then the end of the host.
  HostRun Stop();
  CHostProcess& Process() { return host_; }

 private:
  CHostProcess host_;
  size_t given_ = 0;  // the length of the output when the last line was given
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
