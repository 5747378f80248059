// The daemon's view of its targets, as "tgt-admin -s" lists them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sysconfig/config_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<nk::ActiveTarget> targets;
  nk::ParseTgtAdminShow(text, targets);
  for (const nk::ActiveTarget& target : targets) {
    if (target.id.find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
  }
  return 0;
}
