#include "hostcheck/run_check.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "host/host_interface.h"
#include "ipc/client.h"

namespace nk {
namespace hostcheck {
namespace {

std::string TypeName(uint32_t type) {
  switch (type) {
    case NK_MSG_STDOUT:
      return "type 1 (standard output)";
    case NK_MSG_STDERR:
      return "type 2 (error output)";
    case NK_MSG_STARTED:
      return "type 3 (started)";
    case NK_MSG_START_FAILED:
      return "type 4 (could not start)";
    case NK_MSG_ENDED:
      return "type 5 (ended)";
    default:
      return "type " + std::to_string(type);
  }
}

// Printable excerpt of bytes: control characters as \r, \n or \xNN.
std::string Excerpt(const std::string& bytes, size_t from, size_t count) {
  std::string out = "\"";
  for (size_t i = from; i < bytes.size() && i < from + count; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// How the text that came differs from what the program wrote.
std::string OutputDifference(const char* stream, const std::string& expected,
                             const std::string& actual) {
  if (expected.find('\r') != std::string::npos && actual == WithoutCarriageReturns(expected)) {
    return std::string("the host dropped the carriage returns of ") + stream +
           " (the module drops them itself; send the bytes as the program wrote them)";
  }
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  size_t from = at > 8 ? at - 8 : 0;
  return std::string(stream) +
         " differs from what the program wrote: " + std::to_string(expected.size()) +
         " bytes expected, " + std::to_string(actual.size()) + " came; from byte " +
         std::to_string(from) + " expected " + Excerpt(expected, from, 24) + ", came " +
         Excerpt(actual, from, 24);
}

bool BySignal(int32_t raw) {
  return WIFSIGNALED(raw);
}

}  // namespace

std::string DescribeStatus(int32_t raw) {
  std::string out = "raw wait status " + std::to_string(raw) + ", converted " +
                    std::to_string(ipc::ConvertStatus(raw));
  if (WIFEXITED(raw)) return out + " (exit code " + std::to_string(WEXITSTATUS(raw)) + ")";
  if (WIFSIGNALED(raw)) return out + " (signal " + std::to_string(WTERMSIG(raw)) + ")";
  return out;
}

std::string StreamText(const std::vector<InboundMessage>& messages, uint32_t type) {
  std::string text;
  for (const InboundMessage& message : messages) {
    if (message.type == type) text += message.payload;
  }
  return text;
}

bool EndStatus(const std::vector<InboundMessage>& messages, int32_t& raw) {
  for (const InboundMessage& message : messages) {
    if (message.type == NK_MSG_ENDED) {
      raw = message.value;
      return true;
    }
  }
  return false;
}

std::vector<std::string> CheckFraming(const InboundMessage& message) {
  std::vector<std::string> problems;
  if (!message.complete) {
    problems.push_back("a message of " + std::to_string(message.length) +
                       " bytes, shorter than its 16-byte header");
    return problems;
  }
  if (message.size != message.length) {
    problems.push_back("a " + TypeName(message.type) + " message's size field says " +
                       std::to_string(message.size) + " bytes, but " +
                       std::to_string(message.length) +
                       " were handed over (the size counts the 16-byte header and the payload)");
  }
  if (message.length > NK_CHANNEL_MAX_MESSAGE) {
    problems.push_back("a message of " + std::to_string(message.length) +
                       " bytes: at most 65,536 (65,520 bytes of output) go in one");
  }
  bool output = message.type == NK_MSG_STDOUT || message.type == NK_MSG_STDERR;
  bool answer = message.type == NK_MSG_STARTED || message.type == NK_MSG_START_FAILED ||
                message.type == NK_MSG_ENDED;
  if (!output && !answer) {
    problems.push_back("a message of unknown " + TypeName(message.type));
  } else if (answer && !message.payload.empty()) {
    problems.push_back("a " + TypeName(message.type) + " message carries " +
                       std::to_string(message.payload.size()) + " payload bytes (it has none)");
  }
  return problems;
}

std::vector<std::string> CheckRunMessages(const std::vector<InboundMessage>& messages,
                                          const RunExpectation& expected) {
  std::vector<std::string> problems;
  if (messages.empty()) {
    problems.push_back("no message came for the request");
    return problems;
  }
  for (const InboundMessage& message : messages) {
    for (const std::string& problem : CheckFraming(message)) {
      if (std::find(problems.begin(), problems.end(), problem) == problems.end()) {
        problems.push_back(problem);
      }
    }
  }

  const InboundMessage& first = messages.front();
  int32_t raw = 0;
  bool ended = EndStatus(messages, raw);
  if (expected.startFails) {
    if (first.type == NK_MSG_START_FAILED) {
      if (first.value <= 0) {
        problems.push_back("'could not start' carries " + std::to_string(first.value) +
                           " instead of the error number (errno, such as 2 for ENOENT)");
      }
      if (messages.size() > 1) {
        problems.push_back("more messages after 'could not start': the first is " +
                           TypeName(messages[1].type));
      }
    } else if (first.type == NK_MSG_STARTED && ended && WIFEXITED(raw) && WEXITSTATUS(raw) == 127) {
      problems.push_back(
          "a program that does not exist was reported as started and then as ended with exit "
          "code 127; it is answered with 'could not start' (type 4) and the error number");
    } else {
      problems.push_back("a program that does not exist was answered with " + TypeName(first.type) +
                         ", not with 'could not start' (type 4)");
    }
    return problems;
  }

  if (first.type == NK_MSG_START_FAILED) {
    problems.push_back("could not start (error " + std::to_string(first.value) + ": " +
                       std::strerror(first.value > 0 ? first.value : 0) + ")");
    return problems;
  }
  if (first.type != NK_MSG_STARTED) {
    problems.push_back("the first message is " + TypeName(first.type) +
                       ", not the start acknowledgement (type 3)");
  }
  size_t starts = 0, ends = 0;
  bool afterEnd = false;
  for (const InboundMessage& message : messages) {
    if (message.type == NK_MSG_STARTED) ++starts;
    if (message.type == NK_MSG_START_FAILED && &message != &first) {
      problems.push_back("'could not start' (type 4) after the start");
    }
    if (ends > 0) afterEnd = true;
    if (message.type == NK_MSG_ENDED) ++ends;
  }
  if (starts > 1) problems.push_back("started " + std::to_string(starts) + " times (type 3)");
  if (ends == 0) problems.push_back("no end message (type 5)");
  if (ends > 1) problems.push_back("ended " + std::to_string(ends) + " times (type 5)");
  if (afterEnd) problems.push_back("messages after the end message (type 5)");

  std::string out = StreamText(messages, NK_MSG_STDOUT);
  std::string err = StreamText(messages, NK_MSG_STDERR);
  if (out != expected.out || err != expected.err) {
    if (out == expected.err && err == expected.out) {
      problems.push_back(
          "the streams are swapped: standard output came as error output (type 2) and error "
          "output as standard output (type 1)");
    } else {
      if (out != expected.out) {
        problems.push_back(OutputDifference("standard output (type 1)", expected.out, out));
      }
      if (err != expected.err) {
        problems.push_back(OutputDifference("error output (type 2)", expected.err, err));
      }
    }
  }

  if (!ended) return problems;
  if (expected.endsBySignal) {
    if (!BySignal(raw)) {
      problems.push_back("the end message carries " + DescribeStatus(raw) +
                         ", not the status of a program ended by a signal");
    }
  } else if (raw != expected.rawStatus) {
    if (expected.rawStatus != 0 && WIFEXITED(expected.rawStatus) &&
        raw == WEXITSTATUS(expected.rawStatus)) {
      problems.push_back("the end message carries " + std::to_string(raw) +
                         ", the exit code; it carries the raw wait status as waitpid gives it, " +
                         std::to_string(expected.rawStatus) + " (the exit code shifted left by 8)");
    } else {
      problems.push_back("the end message carries " + DescribeStatus(raw) + ", expected " +
                         DescribeStatus(expected.rawStatus));
    }
  }
  return problems;
}

}  // namespace hostcheck
}  // namespace nk
