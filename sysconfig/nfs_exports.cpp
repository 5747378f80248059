// /etc/exports and the kernel NFS server's live export table.
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "host/log.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "sysconfig/config_parsers.h"
#include "sysconfig/reconcile.h"
#include "sysconfig/system_config.h"
#include "sysconfig/value_checks.h"

namespace nk {
namespace {

// Reads the live NFS export table into a map keyed by path, merges it into the model and writes
// the exports file with a way back. GetNfsExports runs exportfs and ParseExportfsListing turns its
// text into exports and clients; ReconcileNfsExports then updates nfsExports, the model.
// WriteExports goes the other way through RunExportsScript and finishes with ReloadExports. It
// depends on exportsRead, which GetNfsExports sets after a good listing, so that an incomplete
// picture never replaces the file.
constexpr const char kExports[] = "/etc/exports";
constexpr const char kExportsTemporary[] = "/etc/exports.nk";
// Holds the previous exports while the new ones are tried, and is renamed back if the reload
// fails.
constexpr const char kExportsBackup[] = "/etc/exports.bak";
// A file that failed to reload is moved here, which frees the real name for the backup.
constexpr const char kExportsRejected[] = "/etc/exports.err";

// exportfs -v pads paths with blanks and a tab, and indents the client of a
// path printed on a line of its own.
bool IsListingBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// One listed client, HOST(OPTIONS); the host "<world>" is the export to every
// host, written "*" in /etc/exports.
bool ReadClientWord(const std::string& word, NfsClient& client) {
  size_t open = word.find('(');
  if (open == 0 || open == std::string::npos || word.back() != ')') return false;
  std::string options = word.substr(open + 1, word.size() - open - 2);
  if (options.find_first_of("()") != std::string::npos) return false;
  client.host = word.substr(0, open);
  if (client.host == "<world>") client.host = "*";
  client.options = options;
  client.state = kNew;
  return true;
}

// The path as an exports line holds it: a character that would end the path
// word, start a comment or break the line is written as an octal escape, as
// exportfs itself writes /var/lib/nfs/etab ("/mnt/with\040space").
std::string ExportsPathWord(const std::string& path) {
  std::string word;
  for (unsigned char c : path) {
    if (c <= ' ' || c == 0x7f || c == '(' || c == ')' || c == '"' || c == '\'' || c == '#' ||
        c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      word += escaped;
    } else {
      word += static_cast<char>(c);
    }
  }
  return word;
}

// An option text with white space or parentheses would add clients to the
// export line; a host with them would add options or hosts.
constexpr unsigned kExportRules = kNoWhiteSpace | kNoParentheses;

bool CheckExports(const std::map<std::string, NfsExport>& exports) {
  for (const auto& item : exports) {
    if (item.second.state == kDeleted) continue;
    for (const NfsClient& c : item.second.clients) {
      if (c.state == kStale) continue;
      if (!CheckConfigValue(c.host, kExportRules, "exports host", item.first) ||
          !CheckConfigValue(c.options, kExportRules, "exports options",
                            item.first + " " + c.host)) {
        return false;
      }
    }
  }
  return true;
}

// Reconciles the model's client list with a fresh one; true when a client
// was added or removed. One client: every fresh one of the same host, whose
// options the model takes (a change of options alone is no change).
bool ReconcileClients(std::vector<NfsClient>& model, std::vector<NfsClient>& fresh) {
  return Reconcile(model, fresh, [&fresh](NfsClient& client) {
    for (NfsClient& f : fresh) {
      if (f.host != client.host) continue;
      f.state = kUnchanged;
      client.state = kUnchanged;
      client.options = f.options;
    }
    return false;
  });
}

// An indented line that holds one client word and nothing else: the client
// of the path on the line before.
bool IsLoneClientLine(const std::string& raw) {
  if (raw.empty() || !IsListingBlank(raw[0])) return false;
  std::string line = boost::trim_copy_if(raw, IsListingBlank);
  NfsClient client;
  return !line.empty() && line.find_first_of(" \t") == std::string::npos &&
         ReadClientWord(line, client);
}

}  // namespace

void ParseExportfsListing(const std::string& text, std::map<std::string, NfsExport>& out) {
  std::vector<std::string> lines;
  boost::split(lines, text, [](char c) { return c == '\n'; });
  std::string pendingPath;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    bool indented = !raw.empty() && IsListingBlank(raw[0]);
    std::string line = boost::trim_copy_if(raw, IsListingBlank);
    if (line.empty() || line[0] == '#') {
      pendingPath.clear();
      continue;
    }
    // A long path stands on a line of its own, its client on the next,
    // indented; then the whole line is the path, whatever its last word
    // looks like ("/srv/video archive(2)").
    if (!indented && i + 1 < lines.size() && IsLoneClientLine(lines[i + 1])) {
      pendingPath = line;
      continue;
    }
    size_t split = line.find_last_of(" \t");
    NfsClient client;
    bool isClient =
        ReadClientWord(split == std::string::npos ? line : line.substr(split + 1), client);
    std::string path;
    if (split != std::string::npos && isClient) {
      path = boost::trim_copy_if(line.substr(0, split), IsListingBlank);
    } else if (split == std::string::npos && isClient && indented) {
      path = pendingPath;
    } else if (!indented) {
      pendingPath = line;
      continue;
    }
    pendingPath.clear();
    if (path.empty()) continue;
    CSystemConfig::AddOrMarkClient(out[path].clients, client);
  }
}

std::vector<std::string> ParseExportsFilePaths(const std::string& text) {
  std::vector<std::string> lines;
  boost::split(lines, text, [](char c) { return c == '\n'; });
  std::vector<std::string> paths;
  std::string logical;
  for (const std::string& line : lines) {
    if (!line.empty() && line.back() == '\\') {
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    logical += line;
    std::string code = logical.substr(0, logical.find('#'));
    logical.clear();
    size_t start = code.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    std::string word;
    bool quoted = false;
    for (size_t i = start; i < code.size(); ++i) {
      char c = code[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
        break;
      } else if (c == '\\' && i + 3 < code.size() &&
                 std::isdigit(static_cast<unsigned char>(code[i + 1])) &&
                 std::isdigit(static_cast<unsigned char>(code[i + 2])) &&
                 std::isdigit(static_cast<unsigned char>(code[i + 3]))) {
        word += static_cast<char>(std::strtol(code.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        word += c;
      }
    }
    if (!word.empty() && word[0] == '/') paths.push_back(word);
  }
  return paths;
}

// Keeps one entry per host: a host already in the list is marked as seen and keeps its present
// options, and c is dropped.
void CSystemConfig::AddOrMarkClient(std::vector<NfsClient>& clients, const NfsClient& c) {
  for (NfsClient& known : clients) {
    if (known.host == c.host) {
      known.state = kUnchanged;
      return;
    }
  }
  clients.push_back(c);
}

bool CSystemConfig::ReloadExports() {
  int32_t status = 0;
  std::string output;
  if (!RunExportfs(kExportfsReexport, status, output)) return false;
  // Output counts as a failure even with status 0, so a warning from exportfs is enough to make
  // WriteExports roll back.
  if (status == 0 && output.empty()) return true;
  Log(kLogFailure, "Error configuring nfs shares : %s", output.c_str());
  return false;
}

bool CSystemConfig::GetNfsExports(std::map<std::string, NfsExport>& out) {
  // Reset first, so that each early return below leaves writing refused.
  exportsRead = false;
  int32_t status = 0;
  std::string output;
  if (!RunExportfs(kExportfsList, status, output)) return false;
  if (status != 0) {
    Log(kLogFailure, "Cannot get info about NFS shares with %s, error: %s", programs::kNfsService,
        output.c_str());
    return false;
  }
  ParseExportfsListing(output, out);
  exportsRead = true;
  return true;
}

bool CSystemConfig::ReconcileNfsExports(std::map<std::string, NfsExport>& fresh) {
  // One export: the same path. It is Changed when its clients changed.
  return Reconcile(nfsExports, fresh, [&fresh](std::pair<const std::string, NfsExport>& item) {
    auto found = fresh.find(item.first);
    if (found == fresh.end()) return false;
    found->second.state = kUnchanged;
    bool clientsChanged = ReconcileClients(item.second.clients, found->second.clients);
    item.second.state = clientsChanged ? kChanged : kUnchanged;
    return clientsChanged;
  });
}

bool CSystemConfig::WriteExports(const std::map<std::string, NfsExport>& requested,
                                 const std::vector<std::string>& withdrawn) {
  std::map<std::string, NfsExport> exports = requested;
  if (withheld != nullptr) withheld->Withhold(exports);
  if (!exportsRead) {
    Log(kLogFailure, "Refusing to rewrite %s: the last reading of the NFS exports did not succeed",
        kExports);
    return false;
  }
  if (!CheckExports(exports)) return false;
  for (const std::string& path : withdrawn) {
    if (!CheckConfigValue(path, kNoLineBreaks, "withdrawn export", path)) return false;
  }

  ChangeOwner(kExports, ownerName);
  ChangeOwner(kExportsTemporary, ownerName);
  ChangeOwner(kExportsBackup, ownerName);

  if (!RunExportsScript(kExportsCreate, {})) return false;
  Log(kLogDetail, "Created a temporary exports.nk");
  for (const std::string& path : withdrawn) {
    if (!RunExportsScript(kExportsWithdraw, {path})) return false;
  }
  for (const auto& item : exports) {
    if (item.second.state == kDeleted) continue;
    std::string line = ExportsPathWord(item.first) + " ";
    bool any = false;
    for (const NfsClient& c : item.second.clients) {
      if (c.state == kStale) continue;
      line += c.host + "(" + c.options + ") ";
      any = true;
    }
    if (!any) continue;
    if (!RunExportsScript(kExportsAddEntry, {line})) return false;
  }
  if (!RunExportsScript(kExportsRename, {kExports, kExportsBackup})) return false;
  if (!RunExportsScript(kExportsRename, {kExportsTemporary, kExports})) return false;
  if (ReloadExports()) return true;

  RunExportsScript(kExportsRename, {kExports, kExportsRejected});
  if (RunExportsScript(kExportsRename, {kExportsBackup, kExports})) {
    ReloadExports();
  } else {
    Log(kLogFailure, "Failed to restart NFS");
  }
  return false;
}

}  // namespace nk
