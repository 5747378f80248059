#include "nkhost/host_options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace nk {
namespace nkhost {
namespace {

const char kHelpOptions[] =
    R"(Usage: nkhost [OPTIONS] COMMAND [ARGUMENTS]

Loads the network storage module, plays its host (runs every program it asks
for, shows its log lines and documents) and sends it requests.

Options (before or after the command; every word after "--" belongs to the
command):
  -m, --module PATH       module library to load
                          (default: libnetworkstorage.so beside nkhost; an
                          installed nkhost without one there loads the
                          installed module)
  -C, --workdir DIR       working directory of the module: it reads and writes
                          networkstorage.xml, reads tavrin.xml and runs
                          scripts/... relative to it (default: the current
                          one; with the installed module, its directory
                          /var/lib/networkstorage)
  -l, --log-level N       threshold answered to the module's log-level queries:
                          lines below N are not sent; -1 passes everything
                          (default 25; levels: 0 detail, 25 progress,
                          50 failure, 75 serious)
      --log-file PATH     append log lines to PATH instead of standard error
                          (after a failed write, to standard error again)
      --raw               print documents as the XML the module sent
                          (passwords are masked)
      --all-documents     print every full status document as it arrives, not
                          only the one that shows a command's outcome
      --time-limit SEC    kill a program of the module that runs longer than
                          SEC seconds and report its end (default 3600; 0: none)
      --timeout SEC       give up waiting for a command's outcome after SEC
                          seconds (default 1800; 0: wait as long as it takes)
      --quiet-period MS   the module counts as done with a request once it has
                          run no program, sent nothing and kept its thread
                          off the processor and the disk for MS milliseconds
                          (default 2000; it pauses up to a second between
                          attempts of some steps)
      --stop-limit SEC    after SIGINT, SIGTERM or SIGHUP (one or more: timeout
                          sends two) nkhost closes the module, ends its
                          programs (SIGTERM, SIGKILL 2 s later) and unloads it;
                          when that takes longer than SEC seconds (default 20),
                          it exits with code 130 without waiting for the module
  -h, --help              show this text (after a command: that command's help)
  -V, --version           show the version of nkhost

Commands:
)";

struct CommandHelp {
  const char* name;
  const char* text;  // as the command list shows it
};

const CommandHelp kCommands[] = {
    {"status", R"(  status                  show the full status of disks and volumes
)"},
    {"repartition",
     R"(  repartition SLOT COUNT  split the disk in SLOT into COUNT equal volumes (this
                          withdraws every publication of the disk)
)"},
    {"publish", R"(  publish SLOT VOLUME TYPE [--address TEXT] [--oplocks on|off]
                          publish volume VOLUME of the disk in SLOT as TYPE:
                          none (withdraw), samba, nfs or iscsi. nfs needs
                          --address (the NFS client list), iscsi needs
                          --address (the initiator address). --oplocks
                          switches oplocks of a Samba share on or off
)"},
    {"global", R"(  global samba|tgt [--replace] NAME=VALUE... [NAME...]
                          set global Samba ([global] of smb.conf) or tgt
                          parameters. The module replaces the whole list, so
                          nkhost sends the current list from the module's
                          status with the given changes (NAME=VALUE sets,
                          NAME alone removes); --replace sends only the given
                          pairs. The other service's list is sent unchanged.
                          The module applies them at its next refresh (within
                          about a minute)
)"},
    {"serial", R"(  serial                  make the module read the server's serial number from
                          tavrin.xml in its working directory
)"},
    {"send", R"(  send FILE|-             send the XML request in FILE (or standard input)
)"},
    {"script", R"(  script FILE|-           run the commands in FILE (or standard input), one per
                          line ('#' starts a comment); stops at the first
                          command that fails and exits with its code
)"},
    {"serve", R"(  serve                   run as a service: print every document and log line
                          as it arrives and run the commands given on standard
                          input, one per line (a line starting with '<' is sent
                          as an XML request), until SIGINT or SIGTERM
)"},
};

const char kHelpEnd[] = R"(
A command waits until the module has finished what it asked (its final
per-operation statuses and the full status that follows) and then stops the
module (Close, Unload).

Exit codes: 0 success; 1 the module reported a failure (the failing status is
printed); 2 bad option, argument or request file; 3 the module could not be
loaded or started; 4 no outcome within the timeout; 130 interrupted.
)";

#ifndef NKHOST_VERSION
#define NKHOST_VERSION "unknown"
#endif

// Accepts a whole decimal number within both limits and leaves out alone on failure. strtoll does
// not reset errno on success, so it is cleared first; the end pointer refuses trailing text such
// as "30s".
bool ParseNumber(const std::string& text, long long minimum, long long maximum, long long& out) {
  // strtoll would read the empty text of --timeout= as 0, and 0 switches the limit off for both
  // time options.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  if (value < minimum || value > maximum) return false;
  out = value;
  return true;
}

// Falls back to the root when getcwd fails, for instance because the directory was removed, so
// relative paths still get an absolute base.
std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  if (getcwd(&buffer[0], buffer.size()) == nullptr) return std::string("/");
  // getcwd leaves a terminated string in a buffer of PATH_MAX bytes; the rest is cut off so that
  // paths can be appended.
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

}  // namespace

std::string HelpText() {
  std::string text = kHelpOptions;
  for (const CommandHelp& command : kCommands) text += command.text;
  return text + kHelpEnd;
}

std::string CommandHelpText(const std::string& name) {
  for (const CommandHelp& command : kCommands) {
    if (name != command.name) continue;
    // The synopsis: the entry's first words, up to two blanks or the line's end.
    std::string text = command.text;
    size_t end = std::min(text.find("  ", 2), text.find('\n'));
    return "Usage: nkhost [OPTIONS] " + text.substr(2, end - 2) + "\n\n" + text +
           "\nThe options of nkhost (nkhost --help) may stand before or after the command.\n";
  }
  return std::string();
}

std::string VersionText() {
  return std::string("nkhost ") + NKHOST_VERSION + "\n";
}

namespace {

std::string BesideHost() {
  std::string buffer(PATH_MAX, '\0');
  // readlink does not terminate what it writes, so the length it returns sets the size of the
  // string.
  ssize_t length = readlink("/proc/self/exe", &buffer[0], buffer.size() - 1);
  if (length <= 0) return "libnetworkstorage.so";
  buffer.resize(static_cast<size_t>(length));
  size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return "libnetworkstorage.so";
  return buffer.substr(0, slash + 1) + "libnetworkstorage.so";
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Where the package puts the module and the module's working directory (set
// by the install rules; empty in a build tree).
#ifdef NKHOST_INSTALLED_MODULE
const char kInstalledModule[] = NKHOST_INSTALLED_MODULE;
// The condition tests the module macro alone, so the build has to define both.
const char kInstalledWorkDir[] = NKHOST_INSTALLED_WORKDIR;
#else
const char kInstalledModule[] = "";
const char kInstalledWorkDir[] = "";
#endif

}  // namespace

std::string DefaultModulePath() {
  std::string beside = BesideHost();
  // A module beside the program wins over the installed one. If neither exists, the path beside
  // the program is returned all the same, so the result may name no file.
  if (Exists(beside) || kInstalledModule[0] == '\0' || !Exists(kInstalledModule)) return beside;
  return kInstalledModule;
}

// Compares the path as text, so the installed directory is also chosen when -m names the installed
// module with the same spelling, but not when a link or a different spelling leads to it.
std::string DefaultWorkDir(const std::string& modulePath, const std::string& current) {
  if (kInstalledModule[0] != '\0' && modulePath == kInstalledModule && Exists(kInstalledWorkDir)) {
    return kInstalledWorkDir;
  }
  return current;
}

// Joins without tidying: ../a on /srv/x gives /srv/x/../a. An empty path stays empty, and with an
// empty base a relative path stays relative.
std::string AbsolutePath(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  if (base.empty() || base.back() == '/') return base + path;
  return base + "/" + path;
}

bool ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error) {
  options.originalDir = CurrentDirectory();
  std::string module;
  std::string workDir;
  bool onlyCommand = false;  // after "--"
  for (int index = 1; index < argc; ++index) {
    std::string word = argv[index];
    if (onlyCommand || word.size() < 2 || word[0] != '-') {
      options.command.push_back(word);
      continue;
    }
    if (word == "--") {
      onlyCommand = true;
      continue;
    }
    std::string name = word;
    std::string value;
    bool hasValue = false;
    size_t equals = word.find('=');
    if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      hasValue = true;
    }
    auto takeValue = [&](std::string& out) {
      if (hasValue) {
        out = value;
        return true;
      }
      if (index + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      out = argv[++index];
      return true;
    };
    auto takeNumber = [&](long long minimum, long long maximum, long long& out) {
      std::string text;
      if (!takeValue(text)) return false;
      if (!ParseNumber(text, minimum, maximum, out)) {
        error = "option " + name + ": '" + text + "' is not a number from " +
                std::to_string(minimum) + " to " + std::to_string(maximum);
        return false;
      }
      return true;
    };
    auto noValue = [&]() {
      if (!hasValue) return true;
      error = "option " + name + " takes no value";
      return false;
    };
    long long number = 0;
    if (name == "-h" || name == "--help") {
      if (!noValue()) return false;
      options.help = true;
    } else if (name == "-V" || name == "--version") {
      if (!noValue()) return false;
      options.version = true;
    } else if (name == "-m" || name == "--module") {
      if (!takeValue(module)) return false;
      if (module.empty()) {
        error = "option " + name + " needs a path";
        return false;
      }
    } else if (name == "-C" || name == "--workdir") {
      if (!takeValue(workDir)) return false;
      if (workDir.empty()) {
        error = "option " + name + " needs a directory";
        return false;
      }
    } else if (name == "-l" || name == "--log-level") {
      if (!takeNumber(-1, INT32_MAX, number)) return false;
      options.logThreshold = static_cast<int32_t>(number);
    } else if (name == "--log-file") {
      if (!takeValue(options.logFile)) return false;
      if (options.logFile.empty()) {
        error = "option --log-file needs a path";
        return false;
      }
    } else if (name == "--raw") {
      if (!noValue()) return false;
      options.raw = true;
    } else if (name == "--all-documents") {
      if (!noValue()) return false;
      options.allDocuments = true;
    } else if (name == "--time-limit") {
      if (!takeNumber(0, 10 * 365 * 86400LL, number)) return false;
      options.timeLimitSeconds = static_cast<uint32_t>(number);
    } else if (name == "--timeout") {
      if (!takeNumber(0, 10 * 365 * 86400LL, number)) return false;
      options.timeoutSeconds = static_cast<uint32_t>(number);
    } else if (name == "--quiet-period") {
      if (!takeNumber(1, 3600 * 1000LL, number)) return false;
      options.quietMilliseconds = static_cast<uint32_t>(number);
    } else if (name == "--stop-limit") {
      if (!takeNumber(1, 3600, number)) return false;
      options.stopLimitSeconds = static_cast<uint32_t>(number);
    } else if (!options.command.empty()) {
      // After the command, an option nkhost does not know is the command's
      // (publish --address, global --replace); before it, a mistake.
      options.command.push_back(word);
    } else {
      error = "unknown option " + name;
      return false;
    }
  }

  options.modulePath =
      module.empty() ? DefaultModulePath() : AbsolutePath(module, options.originalDir);
  options.workDir = workDir.empty() ? DefaultWorkDir(options.modulePath, options.originalDir)
                                    : AbsolutePath(workDir, options.originalDir);
  if (!options.logFile.empty())
    options.logFile = AbsolutePath(options.logFile, options.originalDir);
  return true;
}

}  // namespace nkhost
}  // namespace nk
