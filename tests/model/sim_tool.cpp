// nk_sim_tool: stands for a system tool in the model test's simulated server
// (see tool_bridge.h). Sends its name and arguments to the socket named by
// NK_SIM_SOCKET, prints the answer and exits with its code; for the answer
// "run the real one" it executes the program of that name found in the PATH
// after its own directory.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/model/socket_io.h"

using nk::testing::ReadAll;
using nk::testing::ReadText;
using nk::testing::WriteAll;

namespace {

const int kPassThrough = 250;

int RunReal(const std::string& name, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string own = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string candidate = rest.substr(start, end - start) + "/" + name;
    start = end + 1;
    char resolved[PATH_MAX];
    if (access(candidate.c_str(), X_OK) != 0 || realpath(candidate.c_str(), resolved) == nullptr)
      continue;
    if (own == resolved) continue;
    execv(candidate.c_str(), argv);
  }
  std::fprintf(stderr, "%s: not installed\n", name.c_str());
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  const char* socketPath = std::getenv("NK_SIM_SOCKET");
  if (socketPath == nullptr) {
    std::fprintf(stderr, "%s: NK_SIM_SOCKET is not set\n", name.c_str());
    return 127;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "%s: cannot reach the simulated system\n", name.c_str());
    return 127;
  }
  std::vector<std::string> words{name};
  for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
  uint32_t count = static_cast<uint32_t>(words.size());
  bool sent = WriteAll(fd, &count, sizeof count);
  for (const std::string& word : words) {
    uint32_t size = static_cast<uint32_t>(word.size());
    sent = sent && WriteAll(fd, &size, sizeof size) && WriteAll(fd, word.data(), word.size());
  }
  int32_t code = 0;
  std::string out, err;
  if (!sent || !ReadAll(fd, &code, sizeof code) || !ReadText(fd, out) || !ReadText(fd, err)) {
    std::fprintf(stderr, "%s: the simulated system did not answer\n", name.c_str());
    return 127;
  }
  close(fd);
  if (code == kPassThrough) return RunReal(name, argv);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}
