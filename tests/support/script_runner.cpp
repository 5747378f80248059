/*
 * Builds a responder that runs helper scripts for real and returns their output and status as a
 * ProgramAnswer. A request is checked against the allowed names, quoted into one shell command
 * with both outputs sent to temporary files, and answered from those files once the script has
 * ended.
 */
#include "tests/support/script_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace nk {
namespace testing {
namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// mkstemp creates the file and so reserves its name; the descriptor is closed because the shell
// opens the file by name.
std::string TemporaryFile() {
  char name[] = "/tmp/nk-script-output-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return std::string();
  close(fd);
  return name;
}

}  // namespace

Responder RealScripts(const std::string& root, const std::vector<std::string>& names) {
  // root and names are captured by copy, so the responder may outlive the arguments it was made
  // from.
  return [root, names](const Argv& argv) {
    ProgramAnswer answer;
    const std::string prefix = "scripts/";
    std::string name = argv.empty() ? std::string() : argv[0];
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        std::find(names.begin(), names.end(), name.substr(prefix.size())) == names.end()) {
      ADD_FAILURE() << "the module ran a program no test expected: " << name;
      answer.failsToStart = true;
      return answer;
    }
    std::string outFile = TemporaryFile();
    std::string errFile = TemporaryFile();
    std::string command = "NK_SYSTEM_ROOT=" + Quoted(root) + " /bin/bash " +
                          Quoted(std::string(NK_SOURCE_DIR) + "/" + name);
    for (size_t i = 1; i < argv.size(); ++i) command += " " + Quoted(argv[i]);
    command += " >" + Quoted(outFile) + " 2>" + Quoted(errFile) + " </dev/null";
    int status = std::system(command.c_str());
    answer.out = ReadFile(outFile);
    answer.err = ReadFile(errFile);
    std::remove(outFile.c_str());
    std::remove(errFile.c_str());
    // Puts the exit code back into wait status form: 3 becomes 768. A shell that a signal ended is
    // reported as 126.
    answer.status = (WIFEXITED(status) ? WEXITSTATUS(status) : 126) << 8;
    return answer;
  };
}

}  // namespace testing
}  // namespace nk
