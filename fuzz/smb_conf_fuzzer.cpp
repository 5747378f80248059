// smb.conf as the Samba script prints it: the sections and settings read by
// the INI reader, and the comment listing ("N:text" per comment line). The
// input holds the configuration text, a zero byte, and the comment listing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <boost/property_tree/ini_parser.hpp>

#include "fuzz/fuzz_support.h"
#include "sysconfig/config_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nk::fuzz::Bytes bytes(data, size);
  const std::string config = bytes.Until('\0');
  const std::string comments = bytes.Rest();
  try {
    std::vector<nk::IniSection> sections = nk::ParseSambaConfig(config);
    bool global = false;
    for (const nk::IniSection& section : sections) global = global || section.name == "global";
    if (!global) __builtin_trap();
  } catch (const boost::property_tree::ini_parser::ini_parser_error&) {
    // A text the INI reader rejects: the refresh that reads it ends early.
  }
  std::map<int32_t, std::string> table;
  for (const std::string& line : nk::fuzz::Lines(comments)) nk::ParseCommentLine(line, table);
  return 0;
}
