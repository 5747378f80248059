// The listing of "exportfs -v": every readable line becomes a client of its
// export path.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "sysconfig/config_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, nk::NfsExport> exports;
  nk::ParseExportfsListing(text, exports);
  // A second reading of the same listing finds the same clients again.
  std::map<std::string, nk::NfsExport> again = exports;
  nk::ParseExportfsListing(text, again);
  if (again.size() != exports.size()) __builtin_trap();
  return 0;
}
