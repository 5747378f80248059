#include "nkhost/host_command.h"

#include <fcntl.h>
#include <unistd.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/tokenizer.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>

#include "nkhost/host_options.h"
#include "nkhost/request_plan.h"

namespace nk {
namespace nkhost {
namespace {

// Accepts a whole decimal number from minimum to INT32_MAX and leaves out alone on failure. The
// end pointer catches trailing text: "12x" stops at x and is refused. 5000000000 fits a long long,
// so the comparison with INT32_MAX refuses it, not errno.
bool ParseInt(const std::string& text, int32_t minimum, int32_t& out) {
  // strtoll turns an empty text into 0 with end at the terminator, which would otherwise pass as
  // slot 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < minimum || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

bool HasControlCharacter(const std::string& text) {
  // The loop variable is unsigned so that bytes from 0x80 up, such as those of UTF-8 text, do not
  // turn negative and count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool ReadSource(const std::string& source, const CommandContext& context, std::string& text,
                std::string& error) {
  if (source == "-") {
    if (!context.allowStdin) {
      error = "standard input is not available here";
      return false;
    }
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::string path = AbsolutePath(source, context.baseDir);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + source + ": " + std::strerror(errno);
    return false;
  }
  text.clear();
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read " + source + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

bool Count(const std::vector<std::string>& words, size_t minimum, size_t maximum,
           const std::string& usage, std::string& error) {
  if (words.size() < minimum || words.size() > maximum) {
    error = "usage: " + usage;
    return false;
  }
  return true;
}

bool ParsePublish(const std::vector<std::string>& words, HostCommand& out, std::string& error) {
  const std::string usage =
      "publish SLOT VOLUME none|samba|nfs|iscsi [--address TEXT] [--oplocks on|off]";
  if (words.size() < 4) {
    error = "usage: " + usage;
    return false;
  }
  out.kind = CommandKind::kPublish;
  if (!ParseInt(words[1], 0, out.slot)) {
    error = "publish: '" + words[1] + "' is not a slot number";
    return false;
  }
  if (!ParseInt(words[2], 1, out.volume)) {
    error = "publish: '" + words[2] + "' is not a volume number (1 or more)";
    return false;
  }
  if (!TypeFromName(words[3], out.type)) {
    error = "publish: unknown type '" + words[3] + "' (none, samba, nfs or iscsi)";
    return false;
  }
  for (size_t i = 4; i < words.size(); ++i) {
    std::string word = words[i];
    std::string value;
    bool inlineValue = false;
    size_t equals = word.find('=');
    // Splits at the first equals sign: --address=a=b gives the word --address and the value a=b. A
    // word without the leading dashes stays whole and is refused below.
    if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = word.substr(equals + 1);
      word = word.substr(0, equals);
      inlineValue = true;
    }
    if (word != "--address" && word != "--oplocks") {
      error = "publish: unknown argument '" + words[i] + "'; usage: " + usage;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= words.size()) {
        error = "publish: " + word + " needs a value";
        return false;
      }
      // Stepping i here keeps the loop from reading the value as the next option.
      value = words[++i];
    }
    if (word == "--address") {
      if (HasControlCharacter(value)) {
        error = "publish: the address must not contain control characters";
        return false;
      }
      out.hasAddress = true;
      out.address = value;
    } else if (value == "on" || value == "1" || value == "yes") {
      out.oplocks = 1;
    } else if (value == "off" || value == "0" || value == "no") {
      out.oplocks = 0;
    } else {
      error = "publish: --oplocks takes on or off, not '" + value + "'";
      return false;
    }
  }
  // Checked after the loop because the options are known by then. An address of blanks counts as
  // missing, though a stored one keeps its surrounding blanks; for samba and none the address
  // stays optional.
  if ((out.type == kTypeIscsi || out.type == kTypeNfs) &&
      (!out.hasAddress || boost::algorithm::trim_copy(out.address).empty())) {
    error = std::string("publish: ") + (out.type == kTypeIscsi
                                            ? "iscsi needs --address with the initiator address"
                                            : "nfs needs --address with the NFS client list");
    return false;
  }
  return true;
}

bool ParseGlobal(const std::vector<std::string>& words, HostCommand& out, std::string& error) {
  const std::string usage = "global samba|tgt [--replace] NAME=VALUE... [NAME...]";
  if (words.size() < 2 || (words[1] != "samba" && words[1] != "tgt")) {
    error = "usage: " + usage;
    return false;
  }
  out.kind = CommandKind::kGlobal;
  out.samba = words[1] == "samba";
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--replace") {
      out.replace = true;
      continue;
    }
    if (HasControlCharacter(word)) {
      error = "global: parameters must not contain control characters";
      return false;
    }
    size_t equals = word.find('=');
    // Without an equals sign the position is npos, and substr then returns the whole word as the
    // name. For a=b=c the name is a and the value b=c; a= sets an empty value, whereas a alone is
    // a removal.
    std::string name = boost::algorithm::trim_copy(word.substr(0, equals));
    if (name.empty()) {
      error = "global: '" + word + "' has no parameter name";
      return false;
    }
    if (equals == std::string::npos) {
      out.removals.push_back(name);
    } else {
      out.sets.emplace_back(name, boost::algorithm::trim_copy(word.substr(equals + 1)));
    }
  }
  // A removal works on the current list, which --replace does not start from, so the two exclude
  // each other wherever --replace stands among the words.
  if (out.replace && !out.removals.empty()) {
    error = "global: with --replace only NAME=VALUE pairs are sent; '" + out.removals.front() +
            "' has no value";
    return false;
  }
  // With --replace an empty set of pairs passes, as it stands for an empty list.
  if (!out.replace && out.sets.empty() && out.removals.empty()) {
    error = "global: nothing to change; usage: " + usage;
    return false;
  }
  return true;
}

bool ParseScript(const std::string& text, const std::string& source, const CommandContext& context,
                 std::vector<HostCommand>& steps, std::string& error) {
  // Steps inherit baseDir, so file names inside a script are resolved against the same directory
  // as the script's own name, not against the place where the script lies.
  CommandContext inner = context;
  inner.allowNested = false;
  if (source == "-") inner.allowStdin = false;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // Trimming also takes off the carriage return of a CRLF line. Blank and comment lines are
    // skipped but counted, so the number in a message matches the file.
    std::string trimmed = boost::algorithm::trim_copy(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    std::vector<std::string> words;
    HostCommand step;
    std::string reason;
    if (!SplitCommandLine(trimmed, words, reason) ||
        !ParseHostCommand(words, inner, step, reason)) {
      error = source + " line " + std::to_string(number) + ": " + reason;
      return false;
    }
    step.line = trimmed;
    steps.push_back(std::move(step));
  }
  return true;
}

}  // namespace

bool SplitCommandLine(const std::string& line, std::vector<std::string>& words,
                      std::string& error) {
  words.clear();
  using Separator = boost::escaped_list_separator<char>;
  try {
    // Runs of blanks give empty tokens, which the loop drops. The separator throws on a backslash
    // at the end of the line or before a character other than n, a blank, a quote or a backslash.
    // An escaped n becomes a line feed, which the control character checks refuse in addresses and
    // parameters.
    boost::tokenizer<Separator> tokens(line, Separator("\\", " \t", "\""));
    for (const std::string& token : tokens) {
      if (!token.empty()) words.push_back(token);
    }
  } catch (const boost::escaped_list_error& failure) {
    error = std::string("cannot split the line: ") + failure.what();
    return false;
  }
  return true;
}

bool ParseHostCommand(const std::vector<std::string>& words, const CommandContext& context,
                      HostCommand& out, std::string& error) {
  out = HostCommand();
  if (words.empty()) {
    error = "no command given";
    return false;
  }
  const std::string& name = words[0];
  if (name == "status") {
    out.kind = CommandKind::kStatus;
    return Count(words, 1, 1, "status", error);
  }
  if (name == "repartition") {
    out.kind = CommandKind::kRepartition;
    if (!Count(words, 3, 3, "repartition SLOT COUNT", error)) return false;
    if (!ParseInt(words[1], 0, out.slot)) {
      error = "repartition: '" + words[1] + "' is not a slot number";
      return false;
    }
    if (!ParseInt(words[2], 1, out.count)) {
      error = "repartition: '" + words[2] + "' is not a number of volumes (1 or more)";
      return false;
    }
    return true;
  }
  if (name == "publish") return ParsePublish(words, out, error);
  if (name == "global") return ParseGlobal(words, out, error);
  if (name == "serial") {
    out.kind = CommandKind::kSerial;
    return Count(words, 1, 1, "serial", error);
  }
  if (name == "send" || name == "script") {
    out.kind = name == "send" ? CommandKind::kSend : CommandKind::kScript;
    if (!Count(words, 2, 2, name + " FILE|-", error)) return false;
    // Refused before ReadSource, so a nested script neither opens its file nor uses up standard
    // input.
    if (out.kind == CommandKind::kScript && !context.allowNested) {
      error = "script cannot run inside a script or the service";
      return false;
    }
    out.source = words[1];
    std::string text;
    if (!ReadSource(out.source, context, text, error)) return false;
    if (out.kind == CommandKind::kSend) {
      // The plan itself is dropped; the call is made for its verdict, and the text is kept as it
      // was read.
      RequestPlan plan;
      std::string reason;
      if (!PlanRequest(text, plan, reason)) {
        error = (out.source == "-" ? std::string("standard input") : out.source) +
                " is not an XML document: " + reason;
        return false;
      }
      out.text = text;
      return true;
    }
    return ParseScript(text, out.source, context, out.steps, error);
  }
  if (name == "serve") {
    out.kind = CommandKind::kServe;
    if (!context.allowNested) {
      error = "serve cannot run inside a script or the service";
      return false;
    }
    return Count(words, 1, 1, "serve", error);
  }
  error = "unknown command '" + name + "'";
  return false;
}

}  // namespace nkhost
}  // namespace nk
