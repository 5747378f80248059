// One command of the host (from the command line, a script or the service's
// input), parsed and checked before anything is sent to the module.
#ifndef NKHOST_HOST_COMMAND_H
#define NKHOST_HOST_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include "nkhost/full_status.h"

namespace nk {
namespace nkhost {

enum class CommandKind {
  kStatus,
  kRepartition,
  kPublish,
  kGlobal,
  kSerial,
  kSend,
  kScript,
  kServe
};

struct HostCommand {
  CommandKind kind = CommandKind::kStatus;
  int32_t slot = 0;
  int32_t count = 0;   // repartition
  int32_t volume = 0;  // publish
  int32_t type = kTypeNone;
  bool hasAddress = false;
  std::string address;
  int32_t oplocks = -1;  // -1 not given, 0 off, 1 on
  bool samba = false;    // global: samba (true) or tgt
  bool replace = false;
  std::vector<Parameter> sets;        // global NAME=VALUE
  std::vector<std::string> removals;  // global NAME
  std::string source;                 // send/script: the file name, "-" for standard input
  std::string text;                   // send: the request text
  std::vector<HostCommand> steps;     // script: its commands in order
  std::string line;                   // script step: the line it came from
};

struct CommandContext {
  std::string baseDir;      // relative file names start here
  bool allowStdin = true;   // "-" may be read
  bool allowNested = true;  // script and serve are allowed
};

// Parses words into a command; send and script read their file here (a
// request must be an XML document, every line of a script a valid command).
// False with a message on a usage error.
bool ParseHostCommand(const std::vector<std::string>& words, const CommandContext& context,
                      HostCommand& out, std::string& error);

// Splits a script line into words: blanks separate, double quotes group,
// backslash escapes. False on an unclosed quote.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words, std::string& error);

}  // namespace nkhost
}  // namespace nk

#endif
