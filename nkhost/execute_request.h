// An execution request of the module: a channel message of type execute
// whose payload holds the optional leading strings and the argument vector.
#ifndef NKHOST_EXECUTE_REQUEST_H
#define NKHOST_EXECUTE_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nk {
namespace nkhost {

struct ExecuteRequest {
  uint32_t id = 0;
  int32_t mode = 0;
  std::string first;   // present when mode bit 8 is set
  std::string second;  // present when mode bit 16 is set
  std::vector<std::string> argv;
};

// Parses one channel message (header included) of type execute. False with a
// reason when the header does not match the length, the type is not execute,
// a leading string lacks its zero byte, or the program name is empty.
bool ParseExecuteRequest(const void* message, size_t length, ExecuteRequest& out,
                         std::string& error);

// The argument vector joined with blanks, for log lines.
std::string JoinArguments(const std::vector<std::string>& argv);

}  // namespace nkhost
}  // namespace nk

#endif
