// A call of the host's callback that notes everything the host must not do
// with the records: change the request or its bytes, write into the result's
// size or version (its answer belongs in value, at offset 8), or write
// beyond the 12 bytes of the result.
#ifndef NK_HOSTCHECK_GUARDED_CALL_H
#define NK_HOSTCHECK_GUARDED_CALL_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_interface.h"

namespace nk {
namespace hostcheck {

struct CallOutcome {
  bool called = false;  // there was a callback to call
  int32_t status = -1;  // what it returned (0: accepted)
  int32_t value = 0;    // the result's value
  std::vector<std::string> problems;
};

// what names the request in problems ("the log-level query").
CallOutcome CallGuarded(const HostRequest& request, const std::string& what);

// The problems of an outcome that should have been accepted with value 0:
// the guard's problems and a refusal.
std::vector<std::string> AcceptanceProblems(const CallOutcome& outcome, const std::string& what);

}  // namespace hostcheck
}  // namespace nk

#endif
