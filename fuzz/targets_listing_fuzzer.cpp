// The targets configuration as the configurator script lists it: the lines
// outside target blocks are kept, and the "key=value" lines among them are
// the global parameters; read as a file, its targets and include lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sysconfig/config_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nk::CNonTargetFilter filter;
  nk::StringPairs settings;
  size_t lines = 0;
  for (const std::string& line : nk::fuzz::Lines(text)) {
    ++lines;
    if (!filter(line)) break;
  }
  if (filter.kept.size() > lines) __builtin_trap();
  for (const std::string& line : filter.kept) nk::ParseTgtSetting(line, settings);
  // The same text read as a configuration file: no more targets than lines.
  std::vector<nk::ConfiguredTarget> targets;
  std::vector<std::string> includes;
  nk::ParseTargetsConfiguration(text, targets, includes);
  if (targets.size() > lines) __builtin_trap();
  return 0;
}
