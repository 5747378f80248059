// The tgt targets configuration, the global iSCSI parameters and the tgt
// daemon's live targets.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "sysconfig/config_parsers.h"
#include "sysconfig/reconcile.h"
#include "sysconfig/system_config.h"
#include "sysconfig/value_checks.h"

namespace nk {
namespace {

// "<" and ">" would open or close target blocks; a key with "=" would not
// read back as the same key.
constexpr unsigned kTgtValueRules = kNoAngles;
constexpr unsigned kTgtKeyRules = kNoAngles | kNoEquals;

bool CheckParameters(const StringMap& parameters) {
  for (const auto& parameter : parameters) {
    if (!CheckConfigValue(parameter.first, kTgtKeyRules, "tgt parameter name", parameter.first) ||
        !CheckConfigValue(parameter.second, kTgtValueRules, "tgt parameter value",
                          parameter.first)) {
      return false;
    }
  }
  return true;
}

bool CheckTargets(const std::vector<ActiveTarget>& list) {
  for (const ActiveTarget& target : list) {
    if (target.state == kDeleted) continue;
    if (!CheckConfigValue(target.name, kTgtValueRules, "target name", target.name) ||
        !CheckConfigValue(target.backingStore, kTgtValueRules, "target backing store",
                          target.name) ||
        !CheckConfigValue(target.acl, kTgtValueRules, "target ACL", target.name)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string TgtLineCode(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '#') {
      return boost::trim_right_copy(line.substr(0, i));
    }
  }
  return line;
}

bool CNonTargetFilter::operator()(const std::string& line) {
  std::string code = TgtLineCode(line);
  if (!inTarget_) {
    std::string text = boost::trim_left_copy(code);
    if (boost::starts_with(text, "<target ") || boost::starts_with(text, "<target\t")) {
      inTarget_ = true;
    } else {
      kept.push_back(line);
    }
  }
  if (code.find("</target>") != std::string::npos) inTarget_ = false;
  return true;
}

bool ParseTgtSetting(const std::string& line, StringPairs& out) {
  std::string code = TgtLineCode(line);
  if (code.find('=') == std::string::npos) return false;
  std::vector<std::string> parts;
  boost::split(parts, code, [](char c) { return c == '='; });
  // tgt-admin reads a value without the white space around it.
  out.emplace_back(boost::trim_copy(parts[0]), boost::trim_copy(parts[1]));
  return true;
}

void ParseTargetsConfiguration(const std::string& text, std::vector<ConfiguredTarget>& targets,
                               std::vector<std::string>& includes) {
  static const boost::regex blockStart("\\s*<target\\s+([^>]*)>.*");
  static const boost::regex include("\\s*(?:<<include\\s+(.+?)>>|include\\s+(.+?))\\s*",
                                    boost::regex::icase);
  static const boost::regex keyValue("\\s*([^\\s=]+)\\s*(?:=\\s*|\\s)(.*?)\\s*");
  std::vector<std::string> lines;
  boost::split(lines, text, [](char c) { return c == '\n'; });
  bool inBlock = false;
  for (const std::string& line : lines) {
    std::string code = TgtLineCode(line);
    boost::smatch match;
    if (!inBlock) {
      if (boost::regex_match(code, match, blockStart)) {
        targets.push_back({boost::trim_copy(std::string(match[1])), {}});
        inBlock = code.find("</target>") == std::string::npos;
      } else if (boost::regex_match(code, match, include)) {
        includes.push_back(match[1].matched ? match[1] : match[2]);
      }
      continue;
    }
    if (code.find("</target>") != std::string::npos) {
      inBlock = false;
    } else if (boost::regex_match(code, match, keyValue) &&
               (match[1] == "backing-store" || match[1] == "direct-store")) {
      targets.back().stores.push_back(match[2]);
    }
  }
}

void ParseTgtAdminShow(const std::string& text, std::vector<ActiveTarget>& out) {
  static const boost::regex targetLine("Target (\\d+): ([^,]*)");
  static const boost::regex stateLine("State: ([^,]*)");
  static const boost::regex backingLine("Backing store path: ([^,]*)");
  ActiveTarget current;
  bool afterTarget = false;
  bool inAcl = false;
  std::vector<std::string> lines;
  boost::split(lines, text, [](char c) { return c == '\n'; });
  for (std::string& line : lines) {
    boost::trim(line);
    try {
      boost::smatch match;
      if (inAcl) {
        // The ACL lines run to the next target.
        if (!boost::regex_match(line, match, targetLine)) {
          if (!line.empty()) current.acl += (current.acl.empty() ? "" : ",") + line;
          continue;
        }
        out.push_back(current);
        afterTarget = false;
        inAcl = false;
      }
      if (!afterTarget) {
        if (line.find("Target ") == std::string::npos) continue;
        if (!boost::regex_match(line, match, targetLine)) continue;
        current.id = match[1];
        current.name = match[2];
      }
      if (boost::regex_match(line, match, stateLine)) {
        current.status = match[1];
      } else if (boost::regex_match(line, match, backingLine)) {
        current.backingStore = match[1];
      }
      if (line.find("ACL information:") != std::string::npos) {
        inAcl = true;
        afterTarget = true;
        current.acl.clear();
        current.state = kNew;
        continue;
      }
      afterTarget = true;
    } catch (const std::runtime_error&) {
      // A failing expression ends the handling of this line.
    }
  }
  if (inAcl) out.push_back(current);
}

bool CSystemConfig::WriteTargetConfig(const std::vector<ActiveTarget>& requested, bool useDefaults,
                                      bool useCustomGlobals,
                                      const std::vector<std::string>& withdrawn) {
  std::vector<ActiveTarget> list = requested;
  if (withheld != nullptr) withheld->Withhold(list);
  if (!targetsRead) {
    Log(kLogFailure,
        "Refusing to rewrite the tgt targets configuration: the last reading of the daemon's "
        "targets did not succeed");
    return false;
  }
  if (!useDefaults && useCustomGlobals && !CheckParameters(tgtCustomGlobals)) return false;
  if (!CheckTargets(list)) return false;
  for (const std::string& name : withdrawn) {
    if (!CheckConfigValue(name, kTgtValueRules, "withdrawn target", name)) return false;
  }

  if (!RunTargetsConfigurator(kConfiguratorCreate, {})) return false;
  Log(kLogDetail, "Created a temporary targets.conf.nk");
  for (const std::string& name : withdrawn) {
    if (!RunTargetsConfigurator(kConfiguratorWithdraw, {name})) return false;
  }
  CNonTargetFilter filter;
  if (!RunTargetsConfigurator(kConfiguratorRead, {},
                              [&filter](const std::string& line) { return filter(line); })) {
    return false;
  }
  Log(kLogDetail, "Non target section is read successfully");

  bool ok = true;
  if (useDefaults) {
    for (const auto& parameter : tgtDefaults) {
      ok =
          RunTargetsConfigurator(kConfiguratorParameter, {parameter.first, parameter.second}) && ok;
    }
  } else if (!useCustomGlobals) {
    for (const std::string& line : filter.kept) {
      ok = RunTargetsConfigurator(kConfiguratorLine, {line}) && ok;
    }
  } else {
    // Written as tgt-admin reads them: white space at either end is no part
    // of a name or a value.
    for (const auto& parameter : tgtCustomGlobals) {
      ok = RunTargetsConfigurator(kConfiguratorParameter, {boost::trim_copy(parameter.first),
                                                           boost::trim_copy(parameter.second)}) &&
           ok;
    }
  }
  for (const ActiveTarget& target : list) {
    if (target.state == kDeleted) continue;
    ok = RunTargetsConfigurator(kConfiguratorTarget,
                                {target.name, target.backingStore, target.acl}) &&
         ok;
  }
  if (!ok) return false;
  return RunTargetsConfigurator(kConfiguratorMove, {});
}

void CSystemConfig::RefreshTgtGlobalSettings() {
  tgtCurrentSettings.clear();
  // Parameters stand outside target blocks; comments are none.
  CNonTargetFilter filter;
  bool read = RunTargetsConfigurator(kConfiguratorRead, {},
                                     [&filter](const std::string& line) { return filter(line); });
  for (const std::string& line : filter.kept) ParseTgtSetting(line, tgtCurrentSettings);
  if (read) Log(kLogProgress, "Tgt global settings have been refreshed");
}

bool CSystemConfig::GetTargets(std::vector<ActiveTarget>& out) {
  targetsRead = false;
  int32_t status = -1;
  std::string output;
  if (!RunTgtAdmin(kTgtShow, std::string(), status, output) || status != 0) return false;
  ParseTgtAdminShow(output, out);
  targetsRead = true;
  return true;
}

bool CSystemConfig::ReconcileTargets(std::vector<ActiveTarget>& fresh) {
  bool revert = false;
  // One target: the first of the same id. Every field it differs in is a
  // change; a backing store the daemon names that no longer exists is put
  // back.
  bool changed = Reconcile(targets, fresh, [&fresh, &revert](ActiveTarget& target) {
    ActiveTarget* match = nullptr;
    for (ActiveTarget& candidate : fresh) {
      if (candidate.id == target.id) {
        match = &candidate;
        break;
      }
    }
    if (match == nullptr) return false;
    target.state = kUnchanged;
    match->state = kUnchanged;
    bool differs = false;
    std::string ActiveTarget::*fields[] = {&ActiveTarget::name, &ActiveTarget::status,
                                           &ActiveTarget::acl};
    for (auto field : fields) {
      if (target.*field != match->*field) {
        target.*field = match->*field;
        target.state = kChanged;
        differs = true;
      }
    }
    if (target.backingStore != match->backingStore) {
      target.state = kChanged;
      differs = true;
      if (SystemPathExists(match->backingStore)) {
        target.backingStore = match->backingStore;
      } else {
        Log(kLogProgress, "Backing store path change detected. Reverting");
        revert = true;
      }
    }
    return differs;
  });
  if (revert && WriteTargetConfig(targets, false, false)) {
    int32_t status = -1;
    std::string output;
    bool ran = targets.size() == 1 ? RunTgtAdmin(kTgtExecute, std::string(), status, output)
                                   : RunTgtAdmin(kTgtUpdate, programs::kAllTargets, status, output);
    if (ran && status != 0) {
      Log(kLogFailure, "tgt-admin error: %d while restoring backing store configuration %s", status,
          output.c_str());
    } else if (ran) {
      Log(kLogProgress, "Restored backing store configuration successfully");
    }
  }
  return changed;
}

}  // namespace nk
