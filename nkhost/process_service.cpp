#include "nkhost/process_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/host_interface.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that programs get the host's
// environment.
extern char** environ;

namespace nk {
namespace nkhost {
namespace {

using std::chrono::milliseconds;

// After the end of a program, output that still trickles in is read until
// none has come for this long.
constexpr milliseconds kDrainIdle{200};

// How long a worker looks for the end of a program whose output streams
// have both closed before it waits for the end asleep.
constexpr std::chrono::microseconds kReapSpin{200};

// A worker that has had no program to watch for this long ends.
constexpr milliseconds kIdleExit{120000};

// Whole seconds are shown as such: 2000 gives "2 s", 1500 gives "1500 ms".
std::string FormatDuration(milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// A descriptor that is closed when it goes out of scope.
class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : fd_(fd) {}
  ~CFd() { Reset(); }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return fd_; }
  // Closes the descriptor held now and takes over the new one. A negative value means empty, so a
  // stream closed early is not closed again by the destructor.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Returns a descriptor that becomes readable when the process ends, or -1 where the system has no
// such call; Run then falls back to checking with waitpid.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, static_cast<long>(pid), 0L);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Decodes a raw wait status: 256 gives "exit code 1" and 9 gives "signal 9".
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Gives a poll timeout. The extra millisecond rounds up, so poll does not wake just before the
// deadline and spin: 0.4 ms left gives 1. Long waits are cut to 60000, and the caller's loop works
// out the rest on its next round.
int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  auto left = std::chrono::duration_cast<milliseconds>(when - now).count() + 1;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// Spawns argv with standard input from /dev/null and the two output streams
// into the given pipe ends, in a process group of its own and with the
// default signal dispositions and an empty signal mask. Returns 0 or errno.
int Spawn(const std::vector<std::string>& arguments, int outFd, int errFd, pid_t& pid) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attributes);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so they are set back to default explicitly;
  // otherwise a program could, for example, inherit an ignored SIGPIPE.
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM,
                     SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, signal);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but the copies made by dup2 are not, so only descriptors 1
  // and 2 reach the program.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (rc == 0) {
    // Without these flags the group, mask and default-signal settings below would have no effect.
    rc = posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // Group 0 means a new group whose id is the child's own process id, which killGroup in Run
  // relies on.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (rc == 0) rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

struct CProcessService::Program {
  ExecuteRequest request;
  std::string command;
  int error = 0;  // errno of a start that failed
  pid_t pid = 0;
  CFd out, err;  // the read ends of its output streams
};

CProcessService::CProcessService(Deliver deliver, Settings settings, CLogSink& log,
                                 CActivity& activity)
    : deliver_(std::move(deliver)), settings_(settings), log_(log), activity_(activity) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
  }
}

CProcessService::~CProcessService() {
  // Runners poll the wake pipe, so it may be closed only after Shutdown has joined them.
  Shutdown();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

bool CProcessService::Submit(ExecuteRequest request) {
  activity_.Touch();
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  ReapFinished(lock);
  if (stopping_) return false;
  // Every program started and not yet watched needs a worker of its own:
  // one waiting, one about to wait (just started, or done with its last
  // program), or a new one.
  if (programs_.size() + 1 > idle_ + starting_ + finishing_) {
    workers_.push_back(std::make_unique<Worker>());
    Worker* worker = workers_.back().get();
    try {
      worker->thread = std::thread([this, worker] { Work(worker); });
    } catch (const std::system_error& failure) {
      workers_.pop_back();
      lock.unlock();
      log_.Host(kLevelFailure,
                std::string("cannot start a thread for a program: ") + failure.what());
      return false;
    }
    ++starting_;
  }
  // Started here, under the lock, so that a shutdown finds every program
  // either not started or queued for its worker.
  // The module waits for this program from now until its end has been
  // delivered (or its failure to start): until then it is busy.
  activity_.ProgramStarted();
  auto program = std::make_unique<Program>();
  program->request = std::move(request);
  Start(*program);
  programs_.push_back(std::move(program));
  work_.notify_one();
  return true;
}

void CProcessService::Work(Worker* self) {
  std::vector<unsigned char> buffer(NK_CHANNEL_MAX_MESSAGE);
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    if (!programs_.empty()) {
      std::unique_ptr<Program> program = std::move(programs_.front());
      programs_.pop_front();
      lock.unlock();
      const int32_t value = Watch(*program, buffer);
      // Counted as free before the module learns of the end, so that the
      // module's next program finds this worker instead of a new one.
      lock.lock();
      ++finishing_;
      lock.unlock();
      Answer(program->request.id, program->error != 0 ? NK_MSG_START_FAILED : NK_MSG_ENDED, value);
      activity_.ProgramEnded();
      program.reset();
      lock.lock();
      --finishing_;
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken =
        work_.wait_for(lock, kIdleExit, [this] { return stopping_ || !programs_.empty(); });
    --idle_;
    if (!woken) break;  // idle for long: the thread is given back
  }
  self->done = true;
  finished_.notify_all();
}

void CProcessService::ReapFinished(std::unique_lock<std::mutex>& lock) {
  // Joining a finished worker is quick; it only has to leave its function.
  std::list<std::unique_ptr<Worker>> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      finished.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (finished.empty()) return;
  lock.unlock();
  for (auto& worker : finished) worker->thread.join();
  lock.lock();
}

void CProcessService::Shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!stopping_) {
    stopping_ = true;
    if (wake_[1] >= 0) {
      char byte = 1;
      ssize_t written = write(wake_[1], &byte, 1);
      (void)written;
    }
  }
  work_.notify_all();
  while (!workers_.empty()) {
    finished_.wait(lock, [this] {
      for (auto& worker : workers_) {
        if (worker->done) return true;
      }
      return false;
    });
    ReapFinished(lock);
  }
}

bool CProcessService::Answer(uint32_t id, uint32_t type, int32_t value) {
  ChannelHeader header;
  // The size counts the header alone, as these answers carry no payload.
  header.size = sizeof header;
  header.id = id;
  header.type = type;
  header.value = value;
  return deliver_(&header, sizeof header);
}

void CProcessService::Start(Program& program) {
  const ExecuteRequest& request = program.request;
  program.command = JoinArguments(request.argv);
  const std::string& command = program.command;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    program.error = errno;
    log_.Host(kLevelFailure,
              "cannot start '" + command + "': pipe: " + std::strerror(program.error));
    return;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    program.error = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    log_.Host(kLevelFailure,
              "cannot start '" + command + "': pipe: " + std::strerror(program.error));
    return;
  }
  program.out.Reset(outPipe[0]);
  program.err.Reset(errPipe[0]);
  int rc = Spawn(request.argv, outPipe[1], errPipe[1], program.pid);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    program.error = rc;
    program.out.Reset();
    program.err.Reset();
    log_.Host(kLevelFailure, "cannot start '" + command + "': " + std::strerror(rc));
    return;
  }
  if (log_.Passes(kLevelDetail)) {
    log_.Host(kLevelDetail, "started '" + command + "' as process " + std::to_string(program.pid));
  }
  fcntl(program.out.Get(), F_SETFL, O_NONBLOCK);
  fcntl(program.err.Get(), F_SETFL, O_NONBLOCK);
}

int32_t CProcessService::Watch(Program& program, std::vector<unsigned char>& buffer) {
  const ExecuteRequest& request = program.request;
  const std::string& command = program.command;
  if (program.error != 0) return program.error;
  const pid_t pid = program.pid;
  CFd& outRead = program.out;
  CFd& errRead = program.err;
  Answer(request.id, NK_MSG_STARTED, static_cast<int32_t>(pid));

  CFd pidFd(OpenPidFd(pid));
  const Clock::time_point started = Clock::now();
  const bool limited = settings_.timeLimit.count() > 0;
  const Clock::time_point limit = started + settings_.timeLimit;
  bool exited = false;
  int status = 0;
  Clock::time_point exitTime;
  Clock::time_point lastData = started;
  bool terminated = false;  // SIGTERM sent at shutdown
  Clock::time_point killAt;
  bool killed = false;
  bool outOpen = true;
  bool errOpen = true;
  int waitBackoff = 1;

  auto reap = [&](int flags) {
    if (exited) return;
    for (;;) {
      pid_t done = waitpid(pid, &status, flags);
      if (done == pid) {
        exited = true;
        exitTime = Clock::now();
        return;
      }
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) {
        // Not ours any more (should not happen): report what we know.
        exited = true;
        exitTime = Clock::now();
        status = 0;
        log_.Host(kLevelFailure, "lost process " + std::to_string(pid) + " of '" + command + "'");
      }
      return;
    }
  };
  auto killGroup = [&](int signal) {
    if (exited) return;
    if (kill(-pid, signal) != 0) kill(pid, signal);
  };
  auto readStream = [&](CFd& fd, bool& open, uint32_t type) {
    ssize_t count = read(fd.Get(), buffer.data() + sizeof(ChannelHeader), NK_CHANNEL_MAX_PAYLOAD);
    if (count > 0) {
      ChannelHeader header;
      header.size = static_cast<uint32_t>(sizeof header + static_cast<size_t>(count));
      header.id = request.id;
      header.type = type;
      header.value = 0;
      std::memcpy(buffer.data(), &header, sizeof header);
      deliver_(buffer.data(), header.size);
      lastData = Clock::now();
      return;
    }
    if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
      open = false;
      fd.Reset();
    }
  };

  for (;;) {
    // Both streams closed: the program has most likely ended already, or is
    // about to (a process closes its files a few microseconds before it can
    // be reaped). That short wait is spent looking instead of sleeping, so
    // that the end costs one wake-up of this thread, not two.
    if (!outOpen && !errOpen && !exited) {
      const Clock::time_point spinUntil = Clock::now() + kReapSpin;
      do {
        reap(WNOHANG);
      } while (!exited && Clock::now() < spinUntil);
    }
    if (!outOpen && !errOpen && exited) break;
    Clock::time_point now = Clock::now();
    if (exited && (now >= exitTime + settings_.drainAfterExit ||
                   now >= std::max(exitTime, lastData) + kDrainIdle)) {
      // The program has ended but something it started keeps its output
      // open: stop reading, so that the module learns of the end.
      if (outOpen || errOpen) {
        log_.Host(kLevelDetail, "'" + command + "' ended; its output is still held open elsewhere");
      }
      break;
    }
    if (!exited) {
      if (limited && !killed && now >= limit) {
        log_.Host(kLevelFailure, "'" + command + "' ran longer than the time limit of " +
                                     FormatDuration(settings_.timeLimit) + ": killed");
        killGroup(SIGKILL);
        killed = true;
      }
      if (terminated && !killed && now >= killAt) {
        killGroup(SIGKILL);
        killed = true;
      }
    }

    struct pollfd fds[4];
    nfds_t count = 0;
    int outIndex = -1, errIndex = -1, pidIndex = -1, wakeIndex = -1;
    if (outOpen) {
      outIndex = static_cast<int>(count);
      fds[count++] = {outRead.Get(), POLLIN, 0};
    }
    if (errOpen) {
      errIndex = static_cast<int>(count);
      fds[count++] = {errRead.Get(), POLLIN, 0};
    }
    if (!exited && pidFd.Get() >= 0) {
      pidIndex = static_cast<int>(count);
      fds[count++] = {pidFd.Get(), POLLIN, 0};
    }
    if (!terminated && wake_[0] >= 0) {
      wakeIndex = static_cast<int>(count);
      fds[count++] = {wake_[0], POLLIN, 0};
    }
    int timeout = -1;
    auto atMost = [&](int milliseconds) {
      if (timeout < 0 || milliseconds < timeout) timeout = milliseconds;
    };
    if (!exited) {
      if (limited && !killed) atMost(MillisecondsUntil(limit, now));
      if (terminated && !killed) atMost(MillisecondsUntil(killAt, now));
      if (pidFd.Get() < 0) {
        // No process descriptor: look for the end now and then.
        atMost(waitBackoff);
        if (waitBackoff < 50) waitBackoff *= 2;
      }
    } else {
      atMost(MillisecondsUntil(exitTime + settings_.drainAfterExit, now));
      atMost(MillisecondsUntil(std::max(exitTime, lastData) + kDrainIdle, now));
    }
    int ready = poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      log_.Host(kLevelFailure, std::string("poll failed: ") + std::strerror(errno));
      killGroup(SIGKILL);
      killed = true;
      reap(0);
      break;
    }
    if (ready > 0) {
      if (outIndex >= 0 && (fds[outIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readStream(outRead, outOpen, NK_MSG_STDOUT);
      }
      if (errIndex >= 0 && (fds[errIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readStream(errRead, errOpen, NK_MSG_STDERR);
      }
      if (pidIndex >= 0 && (fds[pidIndex].revents & POLLIN) != 0) reap(WNOHANG);
      if (wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN) != 0 && !exited) {
        terminated = true;
        killAt = Clock::now() + settings_.stopGrace;
        log_.Host(kLevelDetail, "stopping '" + command + "' (process " + std::to_string(pid) + ")");
        killGroup(SIGTERM);
      } else if (wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN) != 0) {
        terminated = true;
      }
    }
    if (pidFd.Get() < 0 && !exited) reap(WNOHANG);
  }
  reap(0);
  if (log_.Passes(kLevelDetail)) {
    log_.Host(kLevelDetail, "'" + command + "' (process " + std::to_string(pid) +
                                ") ended: " + DescribeStatus(status));
  }
  return status;
}

}  // namespace nkhost
}  // namespace nk
