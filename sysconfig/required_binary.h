// A program the module needs, and the service that goes with it.
#ifndef NK_SYSCONFIG_REQUIRED_BINARY_H
#define NK_SYSCONFIG_REQUIRED_BINARY_H

#include <string>

namespace nk {

struct RequiredBinary {
  std::string binary;    // program name looked up in the PATH
  std::string service;   // service to check, empty for none
  bool found = false;    // found in the last check
  bool running = false;  // service seen running in the last check
};

}  // namespace nk

#endif
