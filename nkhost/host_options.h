// The options of the reference host and the command it is asked to run.
#ifndef NKHOST_HOST_OPTIONS_H
#define NKHOST_HOST_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace nk {
namespace nkhost {

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitRequestFailed = 1;  // the module reported a failure
constexpr int kExitUsage = 2;          // bad option, argument or request file
constexpr int kExitModule = 3;         // the module could not be loaded or started
constexpr int kExitTimeout = 4;        // no outcome within the command timeout
constexpr int kExitInterrupted = 130;  // stopped by a signal before the command ended

struct HostOptions {
  std::string modulePath;             // absolute; default: beside the nkhost binary
  std::string workDir;                // absolute; the module's working directory
  std::string originalDir;            // where nkhost was started (relative file names)
  int32_t logThreshold = 25;          // answered to the module's log-level queries
  std::string logFile;                // empty: standard error
  bool raw = false;                   // print documents as XML
  bool allDocuments = false;          // print every full status, not only the outcome
  uint32_t timeLimitSeconds = 3600;   // per program; 0: none
  uint32_t timeoutSeconds = 1800;     // per command outcome; 0: none
  uint32_t quietMilliseconds = 2000;  // idle time that ends a module's work
  uint32_t stopLimitSeconds = 20;     // after a signal, the longest the close may take
  bool help = false;
  bool version = false;
  std::vector<std::string> command;  // command word and its arguments
};

// Parses the command line. False with a message on a usage error.
bool ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error);

// The text of --help.
std::string HelpText();

// The text of "nkhost COMMAND --help" for one command; empty for a word that
// is no command.
std::string CommandHelpText(const std::string& command);

// The text of --version.
std::string VersionText();

// The default module path: libnetworkstorage.so beside the running binary.
std::string DefaultModulePath();

// An absolute form of path, relative names taken from base.
std::string AbsolutePath(const std::string& path, const std::string& base);

}  // namespace nkhost
}  // namespace nk

#endif
