#include "manager/module_settings.h"

#include <fstream>
#include <string>

#include <boost/optional.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "host/log.h"
#include "operations/share_password.h"

namespace nk {

void LoadModuleSettings() {
  std::ifstream in(kSettingsFileName);
  if (!in) return;  // no settings: the defaults hold
  boost::property_tree::ptree settings;
  try {
    boost::property_tree::read_ini(in, settings);
  } catch (const boost::property_tree::ptree_error&) {
    // The reader's message may quote the file; the file holds a secret.
    Log(kLogFailure, "Cannot read the settings file '%s', using the default settings",
        kSettingsFileName);
    return;
  }
  boost::optional<std::string> password =
      settings.get_optional<std::string>("defaultSharePassword");
  if (password) SetDefaultSharePassword(*password);
}

}  // namespace nk
