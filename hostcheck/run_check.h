// What the host's messages for one program must be, and the check of the
// messages that came against it: the start acknowledgement (or the failure to
// start), the output on both streams byte for byte, the framing of every
// message, and the raw wait status at the end.
#ifndef NK_HOSTCHECK_RUN_CHECK_H
#define NK_HOSTCHECK_RUN_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostcheck/inbound_message.h"

namespace nk {
namespace hostcheck {

struct RunExpectation {
  bool startFails = false;    // the program cannot be started: type 4 alone
  std::string out;            // the exact bytes of standard output
  std::string err;            // and of error output
  bool endsBySignal = false;  // ended by a signal, whichever
  int32_t rawStatus = 0;      // otherwise the raw wait status of its end
};

// Every way in which the messages differ from the protocol, each naming the
// fault; empty when they are all right.
std::vector<std::string> CheckRunMessages(const std::vector<InboundMessage>& messages,
                                          const RunExpectation& expected);

// Problems of one message's framing: its size field against the bytes handed
// over, the largest size, a payload where none belongs, an unknown type.
std::vector<std::string> CheckFraming(const InboundMessage& message);

// "raw wait status 256, converted 1 (exit code 1)" and the like.
std::string DescribeStatus(int32_t raw);

// The text of one stream of the messages (1 standard output, 2 error output).
std::string StreamText(const std::vector<InboundMessage>& messages, uint32_t type);

// The raw wait status of the end message, when there is one.
bool EndStatus(const std::vector<InboundMessage>& messages, int32_t& raw);

}  // namespace hostcheck
}  // namespace nk

#endif
