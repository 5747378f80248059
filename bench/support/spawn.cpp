/*
 * Runs one child program to its end and hands back its raw wait status and everything it wrote.
 * The call blocks: pipes are made, the child is spawned, both streams are drained, and only then
 * is the child reaped. Nothing is kept between calls, and the timing function simply clocks one
 * such run.
 */
#include "bench/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace nk {
namespace bench {

SpawnResult Spawn(const std::vector<std::string>& arguments,
                  const std::vector<std::string>* environment) {
  SpawnResult result;
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the spawned program; the dup2 copies on 1 and 2
  // lack the flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  std::vector<char*> argv;
  // The pointers borrow the caller's strings, and the list must hold at least the program name.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const std::string& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                        environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report the end of the stream.
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    result.started = true;
    std::string* text[2] = {&result.out, &result.err};
    int fds[2] = {out[0], err[0]};
    bool open[2] = {true, true};
    char buffer[65536];
    // Both pipes are drained together, since a child blocked on a full one would never close the
    // other. Poll skips a descriptor of -1.
    while (open[0] || open[1]) {
      struct pollfd wait[2] = {{open[0] ? fds[0] : -1, POLLIN, 0},
                               {open[1] ? fds[1] : -1, POLLIN, 0}};
      if (poll(wait, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || wait[i].revents == 0) continue;
        ssize_t count = read(fds[i], buffer, sizeof buffer);
        if (count > 0) {
          text[i]->append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
          open[i] = false;
        }
      }
    }
    // An exit code of 1 arrives here as 256.
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
  }
  close(out[0]);
  close(err[0]);
  return result;
}

double BareTrueMilliseconds() {
  auto start = std::chrono::steady_clock::now();
  Spawn({"/bin/true"});
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace bench
}  // namespace nk
