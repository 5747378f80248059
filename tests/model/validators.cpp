/*
 * Runs real command-line checkers on configuration files and turns their exit codes and output
 * into a Verdict. Run starts a tool through the shell with a fixed PATH and collects both outputs;
 * three of the checks go by its exit code, while CheckFstab reads the lines findmnt prints. When a
 * tool cannot run here, Skipped says so on stderr and returns a verdict with ran false and
 * accepted true, so callers that need a real judgement must look at ran.
 */
#include "tests/model/validators.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

namespace nk {
namespace testing {
namespace {

// The real program, not the simulated system's stand-in that the PATH of
// the module's scripts holds.
std::string RealProgram(const std::string& name) {
  // Searches fixed directories in this order and ignores the PATH of the process; the result is
  // empty when none holds an executable of that name.
  for (const char* directory : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(directory) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// Makes one shell word of any text. A single quote closes the quoting, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs argv with both outputs collected; returns the exit code.
int Run(const std::vector<std::string>& argv, std::string& output) {
  // The system's own tools, not the simulated server's stand-ins.
  std::string command = "env PATH=/usr/sbin:/usr/bin:/sbin:/bin ";
  // popen passes the line to a shell, so each word is quoted to keep blanks and special characters
  // as they are.
  for (const std::string& word : argv) command += Quote(word) + " ";
  command += "2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  // pclose gives a wait status. A shell ended by a signal has no exit code and yields -1, which
  // none of the checks takes for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A validator that cannot run is said once per run, loudly.
Verdict Skipped(const std::string& what, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(mutex);
  // The set is keyed by what alone: a second reason for the same check is not printed, but the
  // returned verdict still carries it.
  if (said.insert(what).second) {
    std::cerr << "*** validator skipped: " << what << ": " << why << std::endl;
  }
  Verdict verdict;
  verdict.message = why;
  return verdict;
}

bool Root() {
  return geteuid() == 0;
}

}  // namespace

Verdict CheckFstab(const std::string& file) {
  std::string findmnt = RealProgram("findmnt");
  if (findmnt.empty()) return Skipped("findmnt --verify", "findmnt is not installed");
  Verdict verdict;
  verdict.ran = true;
  std::string output;
  Run({findmnt, "--verify", "--tab-file", file}, output);
  // Sources and mount points missing on this machine are no fault of the
  // file; everything else findmnt calls an error is.
  std::istringstream lines(output);
  bool parsed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" parse error") != std::string::npos) {
      // The summary line starts with its count, as in "0 parse errors, 0 errors, 1 warning".
      // Comparing from the first character accepts that line but not "10 parse errors", which
      // becomes a complaint.
      parsed = line.compare(0, 2, "0 ") == 0;
      if (!parsed) verdict.message += line + "; ";
    }
    if (line.find("[E]") != std::string::npos && line.find("[E] unreachable") == std::string::npos)
      verdict.message += line + "; ";
    if (line.find("parse error at line") != std::string::npos) verdict.message += line + "; ";
  }
  // Without a summary line, as when findmnt printed something unexpected, the file is rejected
  // with the whole output as the reason rather than passed unjudged.
  if (!parsed && verdict.message.empty()) verdict.message = "no verdict: " + output;
  verdict.accepted = verdict.message.empty();
  return verdict;
}

Verdict CheckSmbConf(const std::string& file) {
  std::string testparm = RealProgram("testparm");
  if (testparm.empty())
    return Skipped("testparm -s", "testparm is not installed (samba-common-bin)");
  Verdict verdict;
  verdict.ran = true;
  std::string output;
  int code = Run({testparm, "-s", file}, output);
  verdict.accepted = code == 0;
  if (!verdict.accepted)
    verdict.message = "testparm exits with " + std::to_string(code) + ": " + output;
  return verdict;
}

Verdict CheckTargets(const std::string& file) {
  std::string tgtAdmin = RealProgram("tgt-admin");
  if (tgtAdmin.empty()) return Skipped("tgt-admin --pretend", "tgt-admin is not installed (tgt)");
  if (!Root())
    return Skipped("tgt-admin --pretend", "not running as root, which tgt-admin requires");
  Verdict verdict;
  verdict.ran = true;
  std::string output;
  int code = Run({tgtAdmin, "--execute", "--pretend", "-c", file}, output);
  verdict.accepted = code == 0;
  if (!verdict.accepted)
    verdict.message = "tgt-admin exits with " + std::to_string(code) + ": " + output;
  return verdict;
}

Verdict CheckExports(const std::string& file, const std::vector<std::string>& hosts) {
  std::vector<std::string> argv{NK_EXPORTFS_CHECK, file};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  std::string output;
  int code = Run(argv, output);
  // Exit code 77 is taken as "cannot run here" and has to be handled before ran is set; any other
  // code except 0 is a rejection.
  if (code == 77) return Skipped("exportfs in a chroot", output);
  Verdict verdict;
  verdict.ran = true;
  verdict.accepted = code == 0;
  if (verdict.accepted) {
    // On success the output is the resulting export list, kept apart from message, which stays
    // empty.
    verdict.listing = output;
  } else {
    verdict.message = output;
  }
  return verdict;
}

}  // namespace testing
}  // namespace nk
