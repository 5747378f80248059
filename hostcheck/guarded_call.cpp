#include "hostcheck/guarded_call.h"

#include <cstring>

#include "host/host_link.h"

namespace nk {
namespace hostcheck {
namespace {

constexpr uint32_t kGuardWord = 0xA5C3E187u;
constexpr int kGuardWords = 8;

// The result as the host gets it, with guard words right behind it.
struct GuardedResult {
  HostResult result;
  uint32_t guard[kGuardWords];
};

}  // namespace

CallOutcome CallGuarded(const HostRequest& request, const std::string& what) {
  CallOutcome outcome;
  HostCallback callback = GetHostCallback();
  if (callback == nullptr) {
    outcome.problems.push_back("there is no callback to send " + what + " to");
    return outcome;
  }
  HostRequest sent;
  std::memcpy(&sent, &request, sizeof sent);  // padding included, for the comparison
  std::string bytes;
  if (request.data != nullptr) bytes.assign(static_cast<const char*>(request.data), request.length);
  GuardedResult answer;
  answer.result.size = sizeof(HostResult);
  answer.result.version = 1;
  answer.result.value = 0;
  for (uint32_t& word : answer.guard) word = kGuardWord;

  outcome.called = true;
  outcome.status = callback(&sent, &answer.result);
  outcome.value = answer.result.value;

  if (std::memcmp(&sent, &request, sizeof request) != 0) {
    outcome.problems.push_back("the host changed the request record of " + what);
  }
  if (request.data != nullptr && std::memcmp(request.data, bytes.data(), bytes.size()) != 0) {
    outcome.problems.push_back("the host changed the bytes of " + what +
                               " (they are the module's)");
  }
  if (answer.result.size != sizeof(HostResult) || answer.result.version != 1) {
    outcome.problems.push_back(
        "the host wrote into the result's size or version (offsets 0 and 4: now " +
        std::to_string(answer.result.size) + " and " + std::to_string(answer.result.version) +
        ") when answering " + what + "; its answer belongs in value, at offset 8");
  }
  for (uint32_t word : answer.guard) {
    if (word != kGuardWord) {
      outcome.problems.push_back("the host wrote beyond the 12 bytes of the result of " + what);
      break;
    }
  }
  return outcome;
}

std::vector<std::string> AcceptanceProblems(const CallOutcome& outcome, const std::string& what) {
  std::vector<std::string> problems = outcome.problems;
  if (outcome.called && (outcome.status != 0 || outcome.value != 0)) {
    problems.push_back("the host refused " + what + " (the callback returned " +
                       std::to_string(outcome.status) + " with the value " +
                       std::to_string(outcome.value) + ")");
  }
  return problems;
}

}  // namespace hostcheck
}  // namespace nk
