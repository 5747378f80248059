// /etc/samba/smb.conf: read into sections, rewritten with its comments kept
// at their lines.
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <sstream>

#include "host/log.h"
#include "ipc/commands.h"
#include "operations/module_names.h"
#include "sysconfig/config_parsers.h"
#include "sysconfig/reconcile.h"
#include "sysconfig/system_config.h"
#include "sysconfig/value_checks.h"

namespace nk {
namespace {

// Reads smb.conf into sections, merges them into the model and writes them back with the comments
// at their old line numbers. GetSambaConfig collects the text and ParseSambaConfig splits it;
// ReconcileSambaSections brings the result into sambaSections. UpdateSambaProperty and
// RemoveUnmountedShares change sections and pass them to WriteSambaConfig, which writes a
// temporary file through RunSmbScript, one run per line. The INI reader drops comments, so the
// writer fetches them separately. Writing needs sambaRead, which a complete reading sets.
constexpr const char kSmbConf[] = "/etc/samba/smb.conf";
constexpr const char kSmbConfTemporary[] = "/etc/samba/smb.conf.nk";
constexpr const char kSmbConfBackup[] = "/etc/samba/smb.conf.bak";

// A bracket in a section name would disturb the header line, and "=" in a key would move the point
// where the line is split. Values may contain both.
constexpr unsigned kSectionRules = kNoBrackets | kNoTrailingEscape;
constexpr unsigned kKeyRules = kNoEquals | kNoBrackets | kNoTrailingEscape;
constexpr unsigned kValueRules = kNoTrailingEscape;

bool CheckSetting(const std::string& section, const std::string& key, const std::string& value) {
  return CheckConfigValue(key, kKeyRules, "smb.conf key", section) &&
         CheckConfigValue(value, kValueRules, "smb.conf value", section + "/" + key);
}

// Every value the writer would put into the file.
bool CheckSections(const std::vector<IniSection>& sections, bool writeGlobalDefaults) {
  for (const IniSection& section : sections) {
    if (section.state == kDeleted) continue;
    if (!CheckConfigValue(section.name, kSectionRules, "smb.conf section name", section.name)) {
      return false;
    }
    // The writer puts sambaDefaults in place of this section's entries, so these are not checked.
    // The section's name is still written and has been checked above.
    if (section.name == "global" && writeGlobalDefaults) continue;
    for (const auto& entry : section.entries) {
      if (!CheckSetting(section.name, entry.first, entry.second)) return false;
    }
  }
  return true;
}

// White space and letters as the C locale has them, whatever locale the
// host process runs with.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Every run of white space as one blank, none at either end: how Samba
// reads names and values.
std::string CollapseBlanks(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (IsSpace(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The name without white space, in lower case: two parameter names that
// squeeze alike are one parameter for Samba.
std::string Squeezed(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (!IsSpace(c)) out += c;
  }
  return LowerCase(out);
}

// The parameters the module reads or writes, under the names it uses.
const char* const kModuleParameters[] = {"browsable",
                                         "comment",
                                         "create mask",
                                         "directory",
                                         "directory mask",
                                         "dns proxy",
                                         "encrypt passwords",
                                         "guest ok",
                                         "level2 oplocks",
                                         "log file",
                                         "map to guest",
                                         "max log size",
                                         "name resolve order",
                                         "oplocks",
                                         "pam password change",
                                         "panic action",
                                         "passwd chat",
                                         "passwd program",
                                         "path",
                                         "read only",
                                         "security",
                                         "server string",
                                         "syslog",
                                         "unix password sync",
                                         "usershare allow guests",
                                         "usershare max shares",
                                         "valid users",
                                         "workgroup",
                                         "writable"};

// Samba keeps the last value of a parameter set twice.
void SetLastValue(IniSection& section, const std::string& key, const std::string& value) {
  for (auto& entry : section.entries) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  section.entries.emplace_back(key, value);
}

}  // namespace

std::string SambaParameterName(const std::string& name) {
  std::string squeezed = Squeezed(name);
  for (const char* known : kModuleParameters) {
    if (Squeezed(known) == squeezed) return known;
  }
  return LowerCase(CollapseBlanks(name));
}

std::string SambaSectionName(const std::string& name) {
  std::string squeezed = Squeezed(name);
  if (squeezed == "global" || squeezed == "globals") return "global";
  return LowerCase(CollapseBlanks(name));
}

std::vector<IniSection> ParseSambaConfig(const std::string& text) {
  boost::property_tree::ptree tree;
  std::istringstream stream(text);
  boost::property_tree::ini_parser::read_ini(stream, tree);
  std::vector<IniSection> sections;
  auto sectionNamed = [&sections](const std::string& name) -> IniSection& {
    for (IniSection& known : sections) {
      if (known.name == name) return known;
    }
    sections.emplace_back();
    sections.back().name = name;
    return sections.back();
  };
  for (const auto& child : tree) {
    // The reader drops empty sections, so a child without children is a
    // setting before the first header: Samba takes it for a global one.
    if (child.second.empty()) {
      SetLastValue(sectionNamed("global"), SambaParameterName(child.first),
                   CollapseBlanks(child.second.data()));
      continue;
    }
    IniSection& section = sectionNamed(SambaSectionName(child.first));
    for (const auto& setting : child.second) {
      SetLastValue(section, SambaParameterName(setting.first),
                   CollapseBlanks(setting.second.data()));
    }
  }
  bool haveGlobal = false;
  for (const IniSection& section : sections) haveGlobal = haveGlobal || section.name == "global";
  if (!haveGlobal) {
    IniSection global;
    global.name = "global";
    sections.push_back(std::move(global));
  }
  return sections;
}

bool ParseCommentLine(const std::string& line, std::map<int32_t, std::string>& comments) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  // The script prints decimal numbers only; anything else counts as line 0,
  // which the writer never reaches.
  int32_t number = static_cast<int32_t>(std::strtol(line.substr(0, colon).c_str(), nullptr, 10));
  // emplace keeps the first comment if a number comes twice.
  comments.emplace(number, line.substr(colon + 1));
  return true;
}

bool CSystemConfig::GetSambaConfig(std::vector<IniSection>& out) {
  sambaRead = false;
  std::string text;
  bool ran = RunSmbScript(kSmbReadConfig, {}, [&text](const std::string& line) {
    // The newline separates the lines again for the INI reader, which works on the text as a
    // whole.
    text += line;
    text += '\n';
    return true;
  });
  if (!ran) return false;
  out = ParseSambaConfig(text);  // throws on a text the INI reader rejects
  // Set after the parse, so sambaRead also stays false when ParseSambaConfig throws.
  sambaRead = true;
  return true;
}

bool CSystemConfig::WriteSambaConfig(const std::vector<IniSection>& requested,
                                     bool writeGlobalDefaults) {
  std::vector<IniSection> sections = requested;
  if (withheld != nullptr) withheld->Withhold(sections);
  if (!sambaRead) {
    Log(kLogFailure, "Refusing to rewrite %s: the last reading of it did not succeed", kSmbConf);
    return false;
  }
  if (!CheckSections(sections, writeGlobalDefaults)) return false;

  ChangeOwner(kSmbConf, ownerName);
  ChangeOwner(kSmbConfTemporary, ownerName);
  ChangeOwner(kSmbConfBackup, ownerName);

  std::map<int32_t, std::string> comments;
  int32_t lineCounter = 0;
  bool error = false;
  bool listed = RunSmbScript(kSmbReadComments, {}, [&comments](const std::string& line) {
    return ParseCommentLine(line, comments);
  });
  if (!listed) return false;
  if (!RunSmbScript(kSmbCreate, {})) return false;
  Log(kLogDetail, "Created a temporary smb.conf.nk");

  // Writes the comments that stood right before the next line to be written.
  auto flush = [&]() -> bool {
    for (;;) {
      ++lineCounter;
      auto comment = comments.find(lineCounter);
      if (comment == comments.end()) break;
      if (!RunSmbScript(kSmbAddComment, {comment->second})) {
        error = true;
        return false;
      }
    }
    return !error;
  };

  if (flush()) {
    for (const IniSection& section : sections) {
      if (section.state == kDeleted) continue;
      if (!RunSmbScript(kSmbAddSection, {section.name})) return false;
      if (section.name == "global" && writeGlobalDefaults) {
        for (const auto& entry : sambaDefaults) {
          if (!RunSmbScript(kSmbAddEntry, {entry.first, entry.second})) {
            error = true;
            break;
          }
        }
        continue;
      }
      if (!flush()) break;
      for (const auto& entry : section.entries) {
        if (!RunSmbScript(kSmbAddEntry, {entry.first, entry.second})) {
          error = true;
          break;
        }
        if (!flush()) break;
      }
    }
  }
  if (error) return false;
  if (!RunSmbScript(kSmbRename, {kSmbConf, kSmbConfBackup})) return false;
  return RunSmbScript(kSmbRename, {kSmbConfTemporary, kSmbConf});
}

bool CSystemConfig::UpdateSambaProperty(const std::string& share, const std::string& key,
                                        const std::string& value) {
  IniSection* section = nullptr;
  for (IniSection& candidate : sambaSections) {
    if (candidate.name == share) {
      section = &candidate;
      break;
    }
  }
  if (section == nullptr) {
    Log(kLogFailure, "samba share '%s' not found", share.c_str());
    return false;
  }
  bool written = false;
  // The check comes before the model is touched, so a refused key or value never gets into
  // sambaSections.
  if (CheckSetting(share, key, value)) {
    bool matched = false;
    // Entries with this key get the new value in place and keep their position; a key not yet
    // present goes to the end of the section.
    for (auto& entry : section->entries) {
      if (entry.first == key) {
        entry.second = value;
        matched = true;
      }
    }
    if (!matched) section->entries.emplace_back(key, value);
    written = WriteSambaConfig(sambaSections, false);
  }
  if (written) {
    Log(kLogProgress, "property %s = %s updated successfully for share %s", key.c_str(),
        value.c_str(), share.c_str());
  } else {
    // Key and value are escaped here because this branch also handles text that the check has just
    // refused.
    Log(kLogProgress, "error updating samba property %s = %s for share %s",
        EscapeForLog(key).c_str(), EscapeForLog(value).c_str(), share.c_str());
  }
  return written;
}

bool CSystemConfig::ReconcileSambaSections(std::vector<IniSection>& fresh) {
  // One section: the first of the same name. A change of its entries alone
  // is no change.
  return Reconcile(sambaSections, fresh, [&fresh](IniSection& section) {
    for (IniSection& candidate : fresh) {
      if (candidate.name != section.name) continue;
      section.entries = candidate.entries;
      section.state = kUnchanged;
      candidate.state = kUnchanged;
      break;
    }
    return false;
  });
}

bool CSystemConfig::RemoveUnmountedShares() {
  // Without a good reading of both smb.conf and the mount table, an absent
  // mount proves nothing.
  if (!sambaRead || !mountsRead) return false;
  std::vector<IniSection> copy = sambaSections;
  bool marked = false;
  for (IniSection& section : copy) {
    if (section.state == kDeleted) continue;
    std::string path;
    for (const auto& entry : section.entries) {
      if (entry.first == "path") {
        path = entry.second;
        break;
      }
    }
    bool mounted = false;
    for (const Mount& m : mounts) {
      if (m.state != kDeleted && SamePath(path, m.mountPath)) {
        mounted = true;
        break;
      }
    }
    if (mounted) continue;
    if (section.name.find("global") != std::string::npos ||
        section.name.find("homes") != std::string::npos ||
        section.name.find("print") != std::string::npos) {
      continue;
    }
    // Only the module's own shares follow their volume's mount; a site
    // share elsewhere on the system is not ours to drop (the rewrite keeps
    // it anyway, so marking it would only rewrite the file on every refresh).
    NamedVolume own;
    if (!ReadShareName(section.name, own)) continue;
    // A pulled disk's mount may be gone too (systemd takes down the mount of
    // a device that has gone): its share waits for the disk's return.
    if (withheld != nullptr && withheld->Away(own.slot)) continue;
    section.state = kDeleted;
    Log(kLogFailure, "removing samba share '%s' because its file system is not mounted",
        section.name.c_str());
    marked = true;
  }
  if (marked) WriteSambaConfig(copy, false);
  return marked;
}

}  // namespace nk
