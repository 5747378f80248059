// The check of one program's messages against the channel protocol: a table
// of message sequences a host may send, with the fault each one must name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_interface.h"
#include "hostcheck/run_check.h"

namespace nk {
namespace hostcheck {
namespace {

constexpr uint32_t kId = 0x4400003;

InboundMessage Message(uint32_t type, int32_t value = 0, const std::string& payload = "") {
  InboundMessage message;
  message.complete = true;
  message.length = static_cast<uint32_t>(16 + payload.size());
  message.size = message.length;
  message.id = kId;
  message.type = type;
  message.value = value;
  message.payload = payload;
  message.requested = true;
  return message;
}

InboundMessage Out(const std::string& bytes) {
  return Message(NK_MSG_STDOUT, 0, bytes);
}
InboundMessage Err(const std::string& bytes) {
  return Message(NK_MSG_STDERR, 0, bytes);
}
InboundMessage Started() {
  return Message(NK_MSG_STARTED, 4242);
}
InboundMessage Ended(int32_t raw) {
  return Message(NK_MSG_ENDED, raw);
}

InboundMessage WithSize(InboundMessage message, uint32_t size) {
  message.size = size;
  return message;
}

RunExpectation Program(const std::string& out, const std::string& err, int32_t raw) {
  RunExpectation expected;
  expected.out = out;
  expected.err = err;
  expected.rawStatus = raw;
  return expected;
}

RunExpectation Missing() {
  RunExpectation expected;
  expected.startFails = true;
  return expected;
}

RunExpectation Killed() {
  RunExpectation expected;
  expected.endsBySignal = true;
  return expected;
}

TEST(RunCheckTest, EveryFaultOfAHostIsNamed) {
  const std::string big(65520, 'x');
  struct Case {
    const char* what;
    std::vector<InboundMessage> messages;
    RunExpectation expected;
    std::vector<std::string> problems;
  } cases[] = {
      {"a good run",
       {Started(), Out("a\r\n"), Err("b"), Ended(256)},
       Program("a\r\n", "b", 256),
       {}},
      {"output in pieces",
       {Started(), Out("ab"), Out(""), Out("c"), Ended(0)},
       Program("abc", "", 0),
       {}},
      {"a piece of the largest size", {Started(), Out(big), Ended(0)}, Program(big, "", 0), {}},
      {"killed", {Started(), Ended(9)}, Killed(), {}},
      {"could not start", {Message(NK_MSG_START_FAILED, 2)}, Missing(), {}},
      {"the exit code instead of the raw status",
       {Started(), Ended(1)},
       Program("", "", 256),
       {"the end message carries 1, the exit code; it carries the raw wait status as waitpid "
        "gives it, 256 (the exit code shifted left by 8)"}},
      {"another status",
       {Started(), Ended(0)},
       Program("", "", 768),
       {"the end message carries raw wait status 0, converted 0 (exit code 0), expected raw "
        "wait status 768, converted 3 (exit code 3)"}},
      {"no end", {Started(), Out("a")}, Program("a", "", 0), {"no end message (type 5)"}},
      {"output before the start",
       {Out("a"), Started(), Ended(0)},
       Program("a", "", 0),
       {"the first message is type 1 (standard output), not the start acknowledgement (type 3)"}},
      {"two starts and two ends",
       {Started(), Started(), Ended(0), Ended(0)},
       Program("", "", 0),
       {"started 2 times (type 3)", "ended 2 times (type 5)",
        "messages after the end message (type 5)"}},
      {"output after the end",
       {Started(), Ended(0), Out("late")},
       Program("late", "", 0),
       {"messages after the end message (type 5)"}},
      {"swapped streams",
       {Started(), Err("out"), Out("err"), Ended(0)},
       Program("out", "err", 0),
       {"the streams are swapped: standard output came as error output (type 2) and error output "
        "as standard output (type 1)"}},
      {"carriage returns dropped",
       {Started(), Out("a\nb\n"), Ended(0)},
       Program("a\r\nb\n", "", 0),
       {"the host dropped the carriage returns of standard output (type 1) (the module drops "
        "them itself; send the bytes as the program wrote them)"}},
      {"output lost",
       {Started(), Out("first "), Ended(0)},
       Program("first second", "", 0),
       {"standard output (type 1) differs from what the program wrote: 12 bytes expected, 6 "
        "came; from byte 0 expected \"first second\", came \"first \""}},
      {"the size field without the header",
       {Started(), WithSize(Out("abc"), 3), Ended(0)},
       Program("abc", "", 0),
       {"a type 1 (standard output) message's size field says 3 bytes, but 19 were handed over "
        "(the size counts the 16-byte header and the payload)"}},
      {"a message over 65,536 bytes",
       {Started(), Out(big + "y"), Ended(0)},
       Program(big + "y", "", 0),
       {"a message of 65537 bytes: at most 65,536 (65,520 bytes of output) go in one"}},
      {"a payload on the end message",
       {Started(), Message(NK_MSG_ENDED, 0, "x")},
       Program("", "", 0),
       {"a type 5 (ended) message carries 1 payload bytes (it has none)"}},
      {"an unknown type",
       {Started(), Message(9), Ended(0)},
       Program("", "", 0),
       {"a message of unknown type 9"}},
      {"not killed",
       {Started(), Ended(0)},
       Killed(),
       {"the end message carries raw wait status 0, converted 0 (exit code 0), not the status "
        "of a program ended by a signal"}},
      {"a missing program started, then exit code 127",
       {Started(), Ended(127 << 8)},
       Missing(),
       {"a program that does not exist was reported as started and then as ended with exit code "
        "127; it is answered with 'could not start' (type 4) and the error number"}},
      {"could not start without an error number",
       {Message(NK_MSG_START_FAILED, -1)},
       Missing(),
       {"'could not start' carries -1 instead of the error number (errno, such as 2 for "
        "ENOENT)"}},
      {"more after could not start",
       {Message(NK_MSG_START_FAILED, 2), Ended(0)},
       Missing(),
       {"more messages after 'could not start': the first is type 5 (ended)"}},
      {"a program that should run could not start",
       {Message(NK_MSG_START_FAILED, 2)},
       Program("", "", 0),
       {"could not start (error 2: No such file or directory)"}},
      {"no message at all", {}, Program("", "", 0), {"no message came for the request"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRunMessages(c.messages, c.expected), c.problems) << c.what;
  }
}

TEST(RunCheckTest, AShortMessageIsNamed) {
  InboundMessage message;
  message.length = 9;
  EXPECT_EQ(CheckFraming(message),
            std::vector<std::string>{"a message of 9 bytes, shorter than its 16-byte header"});
}

TEST(RunCheckTest, StatusesAreDescribedWithTheirConversion) {
  EXPECT_EQ(DescribeStatus(0), "raw wait status 0, converted 0 (exit code 0)");
  EXPECT_EQ(DescribeStatus(256), "raw wait status 256, converted 1 (exit code 1)");
  EXPECT_EQ(DescribeStatus(9), "raw wait status 9, converted 2304 (signal 9)");
}

}  // namespace
}  // namespace hostcheck
}  // namespace nk
