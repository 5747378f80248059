/*
 * Lets bash helper scripts and direct program requests share one simulated system. The constructor
 * links each tool name in a private directory to one program and starts a thread that answers
 * connections on a Unix socket, one argument vector per connection. Answer sends requests under
 * scripts/ to RunScript, which spawns bash with that directory first in its PATH, and hands the
 * others to the simulated system itself. Both ways into the simulated system take the same mutex,
 * so a tool call from a running script and a direct request are served one after the other.
 */
#include "tests/model/tool_bridge.h"

#include "tests/model/socket_io.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/filesystem.hpp>

extern char** environ;

namespace nk {
namespace testing {
namespace {

// The tools the scripts call, and the programs the module looks for in the
// PATH (the module never runs them itself: the host does).
const char* const kTools[] = {"mount", "umount", "mountpoint", "findmnt", "wipefs",    "tgt-admin",
                              "id",    "chown",  "chgrp",      "parted",  "mkfs.ext4", "exportfs",
                              "tgtd",  "smbd",   "e2fsck",     "chattr"};

}  // namespace

CToolBridge::CToolBridge(CSimulatedSystem& system, const std::string& scratch) : system_(system) {
  std::string bin = scratch + "/bin";
  boost::filesystem::create_directories(bin);
  for (const char* tool : kTools) {
    // create_symlink throws when the link exists, so scratch must not have served another bridge.
    boost::filesystem::create_symlink(NK_SIM_TOOL, bin + "/" + tool);
  }
  const char* path = std::getenv("PATH");
  // The links come first and win over real programs of the same name; a name without a link is
  // still found further along the PATH.
  path_ = bin + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  socket_ = scratch + "/tools.socket";
  listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zero left by memset ends the path.
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    ADD_FAILURE() << "cannot open the tool socket " << socket_ << ": " << std::strerror(errno);
  }
  // Started last, because Serve uses listener_ at once. When the socket could not be opened,
  // accept fails and the thread ends, so the destructor can still join it.
  server_ = std::thread([this] { Serve(); });
}

CToolBridge::~CToolBridge() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // stopping_ is already set, so when this shutdown makes the blocked accept fail, Serve sees the
  // flag and returns. The descriptor is closed after the join, since its number could otherwise be
  // reused while the thread still accepts on it.
  shutdown(listener_, SHUT_RDWR);
  server_.join();
  close(listener_);
}

void CToolBridge::Serve() {
  for (;;) {
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (errno == EINTR) continue;
      return;
    }
    ServeOne(connection);
    close(connection);
  }
}

void CToolBridge::ServeOne(int connection) {
  uint32_t count = 0;
  // A request with no words, more than 4096 words, a word above 1 MiB or an early end gets no
  // answer: the caller just sees the connection close.
  if (!ReadAll(connection, &count, sizeof count) || count == 0 || count > 4096) return;
  Argv argv;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!ReadAll(connection, &size, sizeof size) || size > (1u << 20)) return;
    std::string word(size, '\0');
    if (size > 0 && !ReadAll(connection, &word[0], size)) return;
    argv.push_back(word);
  }
  SimAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer = system_.Run(argv);
  }
  // For a pass-through answer the simulated system's own code is dropped and 250 goes out in its
  // place.
  int32_t code = answer.passThrough ? kSimPassThrough : answer.code;
  if (WriteAll(connection, &code, sizeof code) && WriteText(connection, answer.out)) {
    WriteText(connection, answer.err);
  }
}

ProgramAnswer CToolBridge::Answer(const Argv& argv) {
  if (!argv.empty() && argv[0].compare(0, 8, "scripts/") == 0) return RunScript(argv);
  SimAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer = system_.Run(argv);
  }
  ProgramAnswer result;
  result.out = answer.out;
  result.err = answer.err;
  // Packs the exit code into the second byte, as a wait status has it: 1 becomes 256, which
  // WEXITSTATUS turns back into 1.
  result.status = (answer.code & 0xFF) << 8;
  return result;
}

ProgramAnswer CToolBridge::RunScript(const Argv& argv) {
  ProgramAnswer result;
  // argv[0] is taken relative to the source tree, so argv must hold at least that word.
  std::vector<std::string> words{"/bin/bash", std::string(NK_SOURCE_DIR) + "/" + argv[0]};
  words.insert(words.end(), argv.begin() + 1, argv.end());
  std::vector<std::string> environment{"PATH=" + path_, "NK_SYSTEM_ROOT=" + system_.root(),
                                       "NK_SIM_SOCKET=" + socket_, "LC_ALL=C", "HOME=/nonexistent"};
  // These point into words and environment, which must stay unchanged until posix_spawn returns.
  // Both arrays end with a null pointer, as exec expects.
  std::vector<char*> args, env;
  for (std::string& w : words) args.push_back(&w[0]);
  args.push_back(nullptr);
  for (std::string& e : environment) env.push_back(&e[0]);
  env.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipe descriptors out of the child; the copies that dup2 makes as 1 and
  // 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.status = 127 << 8;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t child = 0;
  int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see the end of the
  // pipes.
  close(out[1]);
  close(err[1]);
  std::string* texts[2] = {&result.out, &result.err};
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are drained as they fill: reading one to its end first could block a script that
  // has filled the other. A finished pipe gets the descriptor -1, which poll ignores.
  while (spawned == 0 && open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  // Stays 127, the shell's code for a command not found, when nothing was spawned.
  int status = 127 << 8;
  if (spawned == 0) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.status = status;
  return result;
}

}  // namespace testing
}  // namespace nk
