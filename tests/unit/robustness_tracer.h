// Runs a piece of work in a child process under ptrace and kills it, with
// every process it started, by SIGKILL at the entry of its Nth system call.
// While the work runs, the tracer notes which files hold data that was
// written but not flushed to the disk since (fsync, fdatasync, sync, syncfs),
// so that after a kill a test can also model a power cut: that data is lost.
#ifndef NK_TESTS_UNIT_ROBUSTNESS_TRACER_H
#define NK_TESTS_UNIT_ROBUSTNESS_TRACER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

namespace nk {
namespace testing {

// The tracer reads the system calls of the shell and the tools it runs with
// its own architecture's numbers and registers. A 32-bit build on a 64-bit
// system runs 64-bit tools, which it cannot read that way.
#if defined(__x86_64__)
constexpr bool kTracerAvailable = true;
#else
constexpr bool kTracerAvailable = false;
#endif

// What one system call did to the files, as far as the tracer cares.
enum CallKind {
  kCallOther,
  kCallWrite,   // data into a regular file (or its truncation)
  kCallFlush,   // fsync or fdatasync of one file
  kCallSync,    // every file
  kCallRename,  // a directory entry changed
};

class CCrashTracer {
 public:
  // False where this process may not trace its children (a container that
  // forbids ptrace, another architecture).
  static bool Available() {
    if (!kTracerAvailable) return false;
    pid_t child = fork();
    if (child == 0) _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  struct Outcome {
    bool killed = false;
    int exitCode = -1;            // of the child, when it was not killed
    std::vector<CallKind> calls;  // every system call entered, in order
  };

  // Runs work (in a forked child; its return value is the exit code) and
  // kills the child's whole tree at the entry of call number killAt (1 for
  // the first call after the start; 0: never).
  Outcome Run(const std::function<int()>& work, size_t killAt) {
    Outcome outcome;
    pid_t child = fork();
    if (child == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);
      _exit(work());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return outcome;
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options));
    std::map<pid_t, Task> tasks;
    tasks[child] = Task();
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    bool killing = false;
    while (!tasks.empty()) {
      pid_t pid = waitpid(-1, &status, __WALL);
      if (pid < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        if (pid == child && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
        tasks.erase(pid);
        continue;
      }
      if (!WIFSTOPPED(status)) continue;
      Task& task = tasks[pid];  // a new task may report before its parent's event
      int signal = WSTOPSIG(status);
      int deliver = 0;
      if (signal == (SIGTRAP | 0x80)) {
        if (!task.inCall) {
          task.inCall = true;
          Registers regs = Read(pid);
          task.number = regs.number;
          for (int i = 0; i < 3; ++i) task.args[i] = regs.args[i];
          outcome.calls.push_back(Classify(pid, task));
          if (killAt != 0 && outcome.calls.size() == killAt && !killing) {
            killing = true;
            outcome.killed = true;
            for (const auto& entry : tasks) kill(entry.first, SIGKILL);
            continue;
          }
        } else {
          task.inCall = false;
          Complete(pid, task, Read(pid).result);
        }
      } else if (signal == SIGTRAP && (status >> 16) != 0) {
        // fork, clone, exec events: the new task arrives on its own.
        int event = status >> 16;
        if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
            event == PTRACE_EVENT_CLONE) {
          unsigned long created = 0;
          ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &created);
          tasks.emplace(static_cast<pid_t>(created), Task());
        }
      } else if (signal == SIGSTOP && !task.started) {
        // The first stop of a new task.
      } else {
        deliver = signal;
      }
      task.started = true;
      if (killing) {
        kill(pid, SIGKILL);
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      } else {
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
      }
    }
    return outcome;
  }

  // The power cut after the kill: every regular file under directory whose
  // data was not flushed since it was last written loses it (it is left
  // empty, as a file whose blocks were never allocated).
  void LoseUnflushedData(const std::string& directory) {
    boost::system::error_code error;
    for (boost::filesystem::recursive_directory_iterator it(directory, error), end;
         !error && it != end; it.increment(error)) {
      struct stat info;
      if (lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (unflushed_.count({info.st_dev, info.st_ino}) != 0) {
        if (truncate(it->path().c_str(), 0) != 0) std::abort();
      }
    }
    unflushed_.clear();
  }

  // Forget what was written before (the files count as flushed).
  void Reset() { unflushed_.clear(); }

  // The regular files under directory that hold unflushed data, and the
  // other way round: a file (a copy, say) that counts as unflushed.
  std::vector<std::string> UnflushedFiles(const std::string& directory) const {
    std::vector<std::string> files;
    boost::system::error_code error;
    for (boost::filesystem::recursive_directory_iterator it(directory, error), end;
         !error && it != end; it.increment(error)) {
      struct stat info;
      if (lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          unflushed_.count({info.st_dev, info.st_ino}) != 0) {
        files.push_back(it->path().string());
      }
    }
    return files;
  }
  void MarkUnflushed(const std::string& file) {
    struct stat info;
    if (lstat(file.c_str(), &info) == 0) unflushed_.insert({info.st_dev, info.st_ino});
  }

 private:
  struct Task {
    bool started = false;
    bool inCall = false;
    long number = -1;
    unsigned long args[3] = {0, 0, 0};
    std::pair<dev_t, ino_t> file{0, 0};  // the regular file the call works on
    bool regular = false;
  };
  struct Registers {
    long number = -1;
    unsigned long args[3] = {0, 0, 0};
    long result = 0;
  };

  static Registers Read(pid_t pid) {
    Registers out;
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return out;
#if defined(__x86_64__)
    out.number = static_cast<long>(regs.orig_rax);
    out.args[0] = regs.rdi;
    out.args[1] = regs.rsi;
    out.args[2] = regs.rdx;
    out.result = static_cast<long>(regs.rax);
#elif defined(__i386__)
    out.number = regs.orig_eax;
    out.args[0] = static_cast<unsigned long>(regs.ebx);
    out.args[1] = static_cast<unsigned long>(regs.ecx);
    out.args[2] = static_cast<unsigned long>(regs.edx);
    out.result = regs.eax;
#endif
    return out;
  }

  // The regular file behind a descriptor of the task.
  static bool FileOf(pid_t pid, unsigned long fd, std::pair<dev_t, ino_t>& file) {
    struct stat info;
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (stat(link.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    file = {info.st_dev, info.st_ino};
    return true;
  }

  static bool OneOf(long number, std::initializer_list<long> numbers) {
    for (long n : numbers) {
      if (n >= 0 && n == number) return true;
    }
    return false;
  }

  CallKind Classify(pid_t pid, Task& task) {
    const long n = task.number;
    task.regular = false;
    if (OneOf(n, {SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_ftruncate,
#ifdef SYS_pwritev2
                  SYS_pwritev2,
#endif
#ifdef SYS_ftruncate64
                  SYS_ftruncate64,
#endif
#ifdef SYS_sendfile64
                  SYS_sendfile64,
#endif
                  SYS_sendfile})) {
      task.regular = FileOf(pid, task.args[0], task.file);
      return task.regular ? kCallWrite : kCallOther;
    }
    if (OneOf(n, {SYS_copy_file_range, SYS_splice})) {
      task.regular = FileOf(pid, task.args[2], task.file);
      return task.regular ? kCallWrite : kCallOther;
    }
    if (OneOf(n, {SYS_fsync, SYS_fdatasync})) {
      task.regular = FileOf(pid, task.args[0], task.file);
      return kCallFlush;
    }
    if (OneOf(n, {SYS_sync, SYS_syncfs})) return kCallSync;
    if (OneOf(n, {SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat, SYS_unlink,
                  SYS_unlinkat})) {
      return kCallRename;
    }
    if (OneOf(n, {SYS_open, SYS_openat, SYS_creat})) {
      unsigned long flags = n == SYS_openat ? task.args[2] : task.args[1];
      if (n == SYS_creat || (flags & (O_TRUNC | O_CREAT)) != 0) return kCallWrite;
    }
    return kCallOther;
  }

  void Complete(pid_t pid, Task& task, long result) {
    if (result < 0) return;
    const long n = task.number;
    if (OneOf(n, {SYS_fsync, SYS_fdatasync})) {
      if (task.regular) unflushed_.erase(task.file);
    } else if (OneOf(n, {SYS_sync, SYS_syncfs})) {
      unflushed_.clear();
    } else if (OneOf(n, {SYS_open, SYS_openat, SYS_creat})) {
      unsigned long flags = n == SYS_openat ? task.args[2] : task.args[1];
      // A truncated file has lost its old content until it is flushed.
      std::pair<dev_t, ino_t> file;
      if ((n == SYS_creat || (flags & O_TRUNC) != 0) &&
          FileOf(pid, static_cast<unsigned long>(result), file)) {
        unflushed_.insert(file);
      }
    } else if (task.regular) {
      unflushed_.insert(task.file);
    }
  }

  std::set<std::pair<dev_t, ino_t>> unflushed_;
};

}  // namespace testing
}  // namespace nk

#endif
