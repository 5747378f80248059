/*
 * Spawns the host with its standard streams on pipes, gathers what it prints on a second thread,
 * and returns the output with the exit status. After a successful Start the reader thread appends
 * to two texts under a mutex, and the waiting calls poll copies of them. Wait ends a run: it reaps
 * the process, then joins the reader, then closes the pipes. One helper does such a run in a
 * single call; the served form keeps the host alive and cuts its output at the exit code lines.
 * Temporary directories and file reading complete the fixture.
 */
#include "nkhost/tests/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace nk {
namespace nkhost {
namespace testing {

// Going through Wait also joins the reader thread, since destroying a joinable std::thread
// terminates the program. After an earlier Wait pid_ is -1 and nothing is left to do.
CHostProcess::~CHostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(5);
  }
}

bool CHostProcess::Start(const std::vector<std::string>& args, const HostRunOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the copies that dup2 makes as 0, 1 and 2. If it kept the
  // write end of its own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return false;
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!options.path.empty() && text.compare(0, 5, "PATH=") == 0) continue;
    environment.push_back(text);
  }
  if (!options.path.empty()) environment.push_back("PATH=" + options.path);
  for (const std::string& entry : options.env) environment.push_back(entry);
  std::vector<char*> envp;
  // These pointers refer into the strings of environment, so that vector must not change until the
  // spawn is done.
  for (std::string& entry : environment) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  std::vector<std::string> arguments = args;
  arguments.insert(arguments.begin(), NKHOST_BINARY);
  // Inserted second, so the prefix comes first: prefix {run.sh} and args {status} give run.sh,
  // NKHOST_BINARY, status. posix_spawn does not search PATH, so the first entry has to be a usable
  // path.
  arguments.insert(arguments.begin(), options.prefix.begin(), options.prefix.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copies of the write ends still open, Collect would never read an end of file
  // and the join in Wait would hang.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    pid_ = -1;
    return false;
  }
  input_ = in[1];
  out_ = out[0];
  err_ = err[0];
  reader_ = std::thread([this] { Collect(); });
  return true;
}

// Drains both pipes side by side, so the host cannot block on a full one while the test waits for
// the other.
void CHostProcess::Collect() {
  bool outOpen = true, errOpen = true;
  char buffer[65536];
  while (outOpen || errOpen) {
    // poll skips a negative descriptor and sets its revents to 0, which is how a finished stream
    // drops out.
    struct pollfd fds[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      (i == 0 ? outText_ : errText_).append(buffer, static_cast<size_t>(count));
    }
  }
}

void CHostProcess::Write(const std::string& text) {
  if (input_ < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t count = write(input_, text.data() + done, text.size() - done);
    if (count <= 0) break;
    done += static_cast<size_t>(count);
  }
}

void CHostProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void CHostProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

std::string CHostProcess::Out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outText_;
}

std::string CHostProcess::Err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return errText_;
}

namespace {

// Takes a function because the text grows: each round searches a fresh copy. The search precedes
// the deadline check, so text already there is found even with 0 seconds.
bool Await(const std::function<std::string()>& text, const std::string& part, size_t from,
           int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (text().find(part, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

}  // namespace

bool CHostProcess::AwaitOut(const std::string& text, size_t from, int seconds) {
  return Await([this] { return Out(); }, text, from, seconds);
}

bool CHostProcess::AwaitErr(const std::string& text, size_t from, int seconds) {
  return Await([this] { return Err(); }, text, from, seconds);
}

HostRun CHostProcess::Wait(int timeoutSeconds) {
  HostRun run;
  if (pid_ <= 0) return run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timedOut = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(10000);
  }
  // Once reaped, the pid may be reused by the system; -1 keeps Signal and the destructor from
  // hitting another process.
  pid_ = -1;
  CloseInput();
  // The join comes before the closes because the reader still uses out_ and err_, and before the
  // copies below so that they hold the output to its end.
  if (reader_.joinable()) reader_.join();
  close(out_);
  close(err_);
  out_ = err_ = -1;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = Out();
  run.err = Err();
  return run;
}

HostRun RunHost(const std::vector<std::string>& args, const HostRunOptions& options,
                const std::string& input) {
  CHostProcess process;
  if (!process.Start(args, options)) return HostRun();
  process.Write(input);
  process.CloseInput();
  return process.Wait(options.timeoutSeconds);
}

bool CServedHost::Start(const std::vector<std::string>& args, const HostRunOptions& options) {
  std::vector<std::string> arguments = args;
  arguments.push_back("serve");
  return host_.Start(arguments, options);
}

void CServedHost::Give(const std::string& line) {
  // Measured before the write, or a quick answer could be counted as older output and missed.
  given_ = host_.Out().size();
  host_.Write(line + "\n");
}

int CServedHost::Outcome(std::string* out) {
  static const std::string kCode = "nkhost: exit code ";
  if (!host_.AwaitOut(kCode, given_)) return -1;
  // The whole line: the code and its newline.
  if (!host_.AwaitOut("\n", host_.Out().find(kCode, given_))) return -1;
  std::string text = host_.Out();
  size_t at = text.find(kCode, given_);
  // With given_ 100 and the marker found at 140, out gets 40 characters and the number is read
  // from 158, after the marker's 18.
  if (out != nullptr) *out = text.substr(given_, at - given_);
  return std::atoi(text.c_str() + at + kCode.size());
}

HostRun CServedHost::Stop() {
  host_.Signal(SIGINT);
  return host_.Wait(60);
}

CTempDir::CTempDir() {
  char pattern[] = "/tmp/nkhost-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made != nullptr ? made : "/tmp";
}

CTempDir::~CTempDir() {
  // /tmp itself is the fallback when mkdtemp fails, and must not be deleted.
  if (path_ != "/tmp") {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string CTempDir::WriteFile(const std::string& name, const std::string& text, bool executable) {
  std::string path = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the file before it is returned: Linux refuses to execute a file still
    // open for writing.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }
  if (executable) chmod(path.c_str(), 0755);
  return path;
}

// A file that cannot be opened reads as an empty string, so callers can poll for one that does not
// exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace testing
}  // namespace nkhost
}  // namespace nk
