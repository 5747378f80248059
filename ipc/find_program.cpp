/*
 * Searches PATH through Boost.Process; an empty name or no match gives an empty string.
 */
#include <boost/process/search_path.hpp>

#include "ipc/commands.h"

namespace nk {

std::string FindProgram(const std::string& name) {
  if (name.empty()) return std::string();
  boost::filesystem::path found = boost::process::search_path(name);
  return found.string();
}

}  // namespace nk
