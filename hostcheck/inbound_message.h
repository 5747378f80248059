// One message the host handed to the module through IOCTL code 4, as it came.
#ifndef NK_HOSTCHECK_INBOUND_MESSAGE_H
#define NK_HOSTCHECK_INBOUND_MESSAGE_H

#include <cstdint>
#include <string>

namespace nk {
namespace hostcheck {

struct InboundMessage {
  uint32_t length = 0;    // bytes handed to IOCTL
  bool complete = false;  // at least a whole header
  uint32_t size = 0;      // the header's size field
  uint32_t id = 0;
  uint32_t type = 0;
  int32_t value = 0;
  std::string payload;          // the bytes after the header, as many as were handed over
  bool requested = false;       // the id is one the module sent an execution request for
  bool afterEnd = false;        // the id had already ended (type 4 or 5) before
  bool insideCallback = false;  // handed over inside the callback that carried a request
  bool onModuleThread = false;  // on the module's own thread (IOCTL code 1)
};

}  // namespace hostcheck
}  // namespace nk

#endif
