// The NFS server's export table and the tgt daemon of the simulated system.
#include <algorithm>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>

#include "tests/support/simulated_system.h"
#include "tests/support/text_words.h"

namespace nk {
namespace testing {
namespace {

std::string Trim(const std::string& text) {
  return TrimBlanks(text, " \t\r");
}

// Options accepted without a value; those that take one are handled in OptionFault.
const std::set<std::string>& KnownExportOptions() {
  static const std::set<std::string> known = {"rw",
                                              "ro",
                                              "sync",
                                              "async",
                                              "wdelay",
                                              "no_wdelay",
                                              "hide",
                                              "nohide",
                                              "crossmnt",
                                              "nocrossmnt",
                                              "secure",
                                              "insecure",
                                              "root_squash",
                                              "no_root_squash",
                                              "all_squash",
                                              "no_all_squash",
                                              "subtree_check",
                                              "no_subtree_check",
                                              "secure_locks",
                                              "insecure_locks",
                                              "no_auth_nlm",
                                              "auth_nlm",
                                              "acl",
                                              "no_acl",
                                              "mp",
                                              "pnfs",
                                              "no_pnfs"};
  return known;
}

// An option list as exportfs takes it; empty when it is acceptable.
std::string OptionFault(const std::string& list) {
  std::istringstream in(list);
  for (std::string option; std::getline(in, option, ',');) {
    if (option.empty()) continue;
    std::string key = option.substr(0, option.find('='));
    // Options with a value are recognised by the part before the equals sign: anonuid=0 passes, a
    // bare anonuid is a fault, and mp may stand either way. All others must match the known list
    // as a whole, so rw=1 is an unknown keyword.
    if (key == "anonuid" || key == "anongid" || key == "fsid" || key == "sec" || key == "mp" ||
        key == "refer" || key == "replicas") {
      if (option.find('=') == std::string::npos && key != "mp") return "bad option " + option;
      continue;
    }
    if (KnownExportOptions().count(option) == 0) return "unknown keyword \"" + option + "\"";
  }
  return std::string();
}

// exportfs -v's rendering of a client's options.
std::string KernelOptions(const std::string& list) {
  // Writes the options in a fixed order with defaults filled in, whatever order the file used.
  // From "rw,no_root_squash" comes
  // "sync,wdelay,hide,no_subtree_check,sec=sys,rw,secure,no_root_squash,no_all_squash". wdelay and
  // sec=sys are fixed text here.
  std::set<std::string> given;
  std::string ids;
  std::istringstream in(list);
  for (std::string option; std::getline(in, option, ',');) {
    if (option.compare(0, 8, "anonuid=") == 0 || option.compare(0, 8, "anongid=") == 0) {
      ids += "," + option;
    } else {
      given.insert(option);
    }
  }
  // If both names of a pair are given, the first argument wins regardless of their order in the
  // list. With byDefault false the second name is the default, so a client with neither rw nor ro
  // is shown as ro.
  auto pick = [&](const char* yes, const char* no, bool byDefault) {
    if (given.count(yes)) return std::string(yes);
    if (given.count(no)) return std::string(no);
    return std::string(byDefault ? yes : no);
  };
  return pick("sync", "async", true) + ",wdelay," + pick("hide", "nohide", true) + "," +
         pick("no_subtree_check", "subtree_check", true) + ids + ",sec=sys," +
         pick("rw", "ro", false) + "," + pick("secure", "insecure", true) + "," +
         pick("root_squash", "no_root_squash", true) + "," +
         pick("no_all_squash", "all_squash", true);
}

// The order in which the kernel lists clients: single hosts, networks,
// wildcards, netgroups, the world.
int ClientKind(const std::string& host) {
  if (host == "*") return 4;
  if (host[0] == '@') return 3;
  if (host.find_first_of("*?[") != std::string::npos) return 2;
  if (host.find('/') != std::string::npos) return 1;
  return 0;
}

// A path word: quotes removed, octal escapes decoded.
std::string ExportPath(std::string word) {
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
    word = word.substr(1, word.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    // The length test makes sure three characters follow the backslash; \040 becomes a blank.
    if (word[i] == '\\' && i + 3 < word.size() && isdigit(word[i + 1])) {
      out += static_cast<char>(std::stoi(word.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += word[i];
    }
  }
  return out;
}

// The logical lines of an exports file: comments removed, continued lines
// joined.
std::vector<std::string> LogicalLines(const std::string& text) {
  // Blank and comment lines stay in the result as entries, which the caller's numbering relies on.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    size_t hash = line.find('#');
    // The comment goes before the backslash test, so a backslash at the end of a comment does not
    // continue the line.
    if (hash != std::string::npos) line = line.substr(0, hash);
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    lines.push_back(pending + line);
    pending.clear();
  }
  // A file that ends on a continued line still delivers what was gathered.
  if (!pending.empty()) lines.push_back(pending);
  return lines;
}

// Splits a line into words, a quoted path staying whole.
std::vector<std::string> ExportSplitWords(const std::string& line) {
  std::string text = Trim(line);
  // The quotes stay on the first word for ExportPath to remove: "/srv/a b" host gives two words.
  // An unclosed quote gives none.
  if (!text.empty() && text[0] == '"') {
    size_t close = text.find('"', 1);
    if (close == std::string::npos) return {};
    std::vector<std::string> rest = SplitWords(text.substr(close + 1));
    rest.insert(rest.begin(), text.substr(0, close + 1));
    return rest;
  }
  return SplitWords(text);
}

}  // namespace

// Yields one entry per path and client, in file order. The first fault fills error and returns an
// empty list, which a file without exports gives too, so callers must tell the two apart by error.
// It is not cleared here and must come in empty.
std::vector<SimExport> ParseExportsFile(const std::string& text, std::string& error) {
  std::vector<SimExport> clients;
  int number = 0;
  for (const std::string& line : LogicalLines(text)) {
    // Counts logical lines: two lines joined by a backslash count as one in the messages.
    ++number;
    std::vector<std::string> words = ExportSplitWords(line);
    if (words.empty()) continue;
    std::string path = ExportPath(words[0]);
    if (path.empty() || path[0] != '/') {
      error = "exportfs: /etc/exports:" + std::to_string(number) + ": bad path " + words[0];
      return {};
    }
    std::string defaults;
    size_t before = clients.size();
    for (size_t i = 1; i < words.size(); ++i) {
      std::string w = words[i];
      // A word like -rw,sync sets the options for the clients after it on the same line and
      // replaces an earlier such word; clients before it are unaffected.
      if (w[0] == '-') {
        defaults = w.substr(1);
        std::string fault = OptionFault(defaults);
        if (!fault.empty()) {
          error = "exportfs: /etc/exports:" + std::to_string(number) + ": " + fault;
          return {};
        }
        continue;
      }
      size_t open = w.find('(');
      // Without a parenthesis open is npos and substr takes the whole word as the host, which then
      // gets the line's defaults.
      std::string host = w.substr(0, open);
      std::string options = defaults;
      if (open != std::string::npos) {
        // The first closing parenthesis must also be the last character, so host(rw)x and
        // host(rw)(ro) are both refused.
        if (w.back() != ')' || w.find(')') != w.size() - 1) {
          error = "exportfs: /etc/exports:" + std::to_string(number) +
                  ": syntax error: bad option list";
          return {};
        }
        // A client's own list replaces the defaults instead of adding to them. In host(rw) open is
        // 4 and the size 8, so 8 - 4 - 2 = 2 characters are taken.
        options = w.substr(open + 1, w.size() - open - 2);
        std::string fault = OptionFault(options);
        if (!fault.empty()) {
          error = "exportfs: /etc/exports:" + std::to_string(number) + ": " + fault;
          return {};
        }
      }
      if (host.empty()) host = "*";  // "(options)" alone: the world
      clients.push_back({path, host, options});
    }
    // No client on the line: the path goes to the world, with the line's defaults or else
    // read-only.
    if (clients.size() == before)
      clients.push_back({path, "*", defaults.empty() ? "ro" : defaults});
  }
  return clients;
}

std::string ListExports(const std::vector<SimExport>& table) {
  std::vector<SimExport> sorted = table;
  // The sort must be stable to keep clients of one kind in the order of the table.
  std::stable_sort(sorted.begin(), sorted.end(), [](const SimExport& a, const SimExport& b) {
    return ClientKind(a.host) < ClientKind(b.host);
  });
  std::string out;
  for (const SimExport& e : sorted) {
    std::string host = e.host == "*" ? "<world>" : e.host;
    std::string path = e.path;
    // A path of up to 14 characters shares its line with the client, padded to 14 columns:
    // /srv/data has 9 and gets 5 blanks. A longer one stands on a line of its own.
    if (path.size() > 14) {
      out += path + "\n\t\t";
    } else {
      out += path + std::string(14 - path.size(), ' ') + "\t";
    }
    out += host + "(" + KernelOptions(e.options) + ")\n";
  }
  return out;
}

std::string CSimulatedSystem::LoadExports() {
  std::string error;
  std::vector<SimExport> table = ParseExportsFile(ReadFile("/etc/exports"), error);
  // Returns before anything is replaced, so a faulty file leaves the served table and etab as they
  // were.
  if (!error.empty()) return error;
  exports_ = table;
  std::string etab;
  for (const SimExport& e : exports_) {
    etab += e.path + "\t" + e.host + "(" + KernelOptions(e.options) + ")\n";
  }
  WriteFile("/var/lib/nfs/etab", etab);
  return std::string();
}

SimAnswer CSimulatedSystem::Exportfs(const std::vector<std::string>& argv) {
  if (argv.size() == 2 && argv[1] == "-v") return {ListExports(exports_), "", 0, false};
  if (argv.size() == 2 && argv[1] == "-ra") {
    std::string error = LoadExports();
    if (!error.empty()) return {"", error + "\n", 1, false};
    return {};
  }
  // Forms of the command not modelled here fail instead of silently succeeding.
  return {"", "exportfs: not simulated\n", 1, false};
}

// Goes line by line with one flag for being inside a block. Directives outside a block and unknown
// keys inside one are passed over; a structural fault fills error and returns an empty list. As
// with the exports, error must come in empty.
std::vector<SimTarget> ParseTargetsFile(const std::string& text, std::string& error) {
  std::vector<SimTarget> targets;
  std::istringstream in(text);
  bool inBlock = false;
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    std::string line = raw.substr(0, raw.find('#'));
    line = Trim(line);
    if (line.empty()) continue;
    if (!inBlock) {
      if (line.compare(0, 8, "<target ") == 0) {
        size_t close = line.find('>');
        if (close == std::string::npos) {
          error = "line " + std::to_string(number) + ": target without '>'";
          return {};
        }
        SimTarget t;
        t.name = Trim(line.substr(8, close - 8));
        targets.push_back(t);
        // A block opened and closed on one line leaves the flag off.
        inBlock = line.find("</target>") == std::string::npos;
      } else if (line.compare(0, 9, "</target>") == 0) {
        error = "line " + std::to_string(number) + ": </target> outside a block";
        return {};
      }
      continue;
    }
    if (line.find("</target>") != std::string::npos) {
      inBlock = false;
      continue;
    }
    if (line.compare(0, 8, "<target ") == 0) {
      error = "line " + std::to_string(number) + ": block inside a block";
      return {};
    }
    std::vector<std::string> words = SplitWords(line);
    std::string key = words[0];
    std::string value = words.size() > 1 ? words[1] : "";
    // Three spellings give the same key and value: "backing-store /dev/x", "backing-store= /dev/x"
    // and "backing-store = /dev/x".
    if (key.back() == '=') key.pop_back();
    if (value == "=" && words.size() > 2) value = words[2];
    // back() is the target whose block is open. A later store replaces an earlier one, while
    // initiator addresses add up.
    if (key == "backing-store" || key == "direct-store") targets.back().store = value;
    if (key == "initiator-address") targets.back().acls.push_back(value);
  }
  if (inBlock) {
    error = "Block \"<target>\" has no EndBlock statement";
    return {};
  }
  return targets;
}

// LUN 0 is the controller and is listed for each target; LUN 1 appears once a store is set. An
// empty address list means that everyone may connect and prints as ALL.
std::string ListTargets(const std::vector<SimTarget>& targets) {
  std::string out;
  for (const SimTarget& t : targets) {
    out += "Target " + std::to_string(t.tid) + ": " + t.name +
           "\n    System information:\n        Driver: iscsi\n        State: " + t.state +
           "\n    I_T nexus information:\n    LUN information:\n        LUN: 0\n"
           "            Type: controller\n            Backing store path: None\n";
    if (!t.store.empty()) {
      out += "        LUN: 1\n            Type: disk\n            Backing store path: " + t.store +
             "\n";
    }
    out += "    Account information:\n    ACL information:\n";
    if (t.acls.empty()) out += "        ALL\n";
    for (const std::string& acl : t.acls) out += "        " + acl + "\n";
  }
  return out;
}

// Opening a LUN on a slot disk's partition writes to it from then on: it is
// logged when the target is new or its partition another than before.
void CSimulatedSystem::OpenLun(SimTarget& target, const SimTarget* before) {
  size_t partition = 0;
  SimDisk* disk = target.store.empty() ? nullptr : Reach(target.store, &partition);
  // The serial is kept for a partition alone. For a whole disk, a store outside the slot disks or
  // no store it stays empty, and the function returns below without logging.
  target.serial = disk != nullptr && partition > 0 ? disk->serial : std::string();
  target.partition = disk != nullptr ? partition : 0;
  target.attachment = disk != nullptr ? disk->attachment : 0;
  if (target.serial.empty()) return;
  // All three must agree: after a pull and reinsert the serial and partition are the same but the
  // attachment is not, so the reopened LUN counts as a new write.
  if (before != nullptr && before->serial == target.serial &&
      before->partition == target.partition && before->attachment == target.attachment)
    return;
  RecordWrite("tgt-admin", target.store, "LUN of " + target.name);
}

std::string CSimulatedSystem::LoadTargets() {
  SimAnswer a = Run({"tgt-admin", "--execute", "--force"});
  return a.code == 0 ? std::string() : a.err;
}

// Listing works without the configuration. The changing operations parse the file first, so a
// broken one ends with 255 before any served target is touched.
SimAnswer CSimulatedSystem::TgtAdmin(const std::vector<std::string>& argv) {
  if (argv.size() == 2 && (argv[1] == "-s" || argv[1] == "--show")) {
    return {ListTargets(targets_), "", 0, false};
  }
  // The true asks for the real program: a dry run changes nothing in the simulated state.
  if (std::find(argv.begin(), argv.end(), "--pretend") != argv.end()) return {"", "", 0, true};
  std::string error;
  std::vector<SimTarget> configured = ParseTargetsFile(ReadFile("/etc/tgt/targets.conf"), error);
  if (!error.empty()) return {"", "Config::General: " + error + "\n", 255, false};
  // The pointer leads into configured and is good for this call; null means the file no longer
  // names the target.
  auto configuredTarget = [&](const std::string& name) -> const SimTarget* {
    for (const SimTarget& t : configured) {
      if (t.name == name) return &t;
    }
    return nullptr;
  };
  // Takes one above the highest number in use: with 1 and 3 served the next is 4, so gaps are not
  // refilled.
  auto nextTid = [&] {
    int tid = 0;
    for (const SimTarget& t : targets_) tid = std::max(tid, t.tid);
    return tid + 1;
  };
  // Copies store and addresses from the file while tid and state stay. The target must still be
  // configured, since the pointer is used unchecked; both callers test that first. The old state
  // is saved before the change so OpenLun can compare.
  auto refresh = [&](SimTarget& served) {
    const SimTarget* c = configuredTarget(served.name);
    SimTarget before = served;
    served.store = c->store;
    served.acls = c->acls;
    OpenLun(served, &before);
  };
  std::string op = argv.size() > 1 ? argv[1] : "";
  std::string which = argv.size() > 2 ? argv[2] : "";
  auto selected = [&](const SimTarget& t) {
    return which == "ALL" || which == "tid=" + std::to_string(t.tid) || which == t.name;
  };
  // Both operations drop targets gone from the file and add new ones. They differ for targets
  // already served: --execute leaves those as they are, --update ALL refreshes them.
  if (op == "--execute" || (op == "--update" && which == "ALL")) {
    std::vector<SimTarget> kept;
    for (SimTarget& t : targets_) {
      if (configuredTarget(t.name) == nullptr) continue;  // removed from the file
      if (op == "--update") refresh(t);
      kept.push_back(t);
    }
    // Must happen before the additions, because nextTid and the test for served targets read
    // targets_.
    targets_ = kept;
    for (const SimTarget& c : configured) {
      bool served = false;
      for (const SimTarget& t : targets_) served = served || t.name == c.name;
      if (served) continue;
      SimTarget t = c;
      // Each new target is appended before the next number is drawn, so two additions after tid 1
      // get 2 and 3.
      t.tid = nextTid();
      OpenLun(t, nullptr);
      targets_.push_back(t);
    }
    return {};
  }
  if (op == "--update" || op == "--offline" || op == "--ready" || op == "--delete") {
    for (auto it = targets_.begin(); it != targets_.end(); ++it) {
      if (!selected(*it)) continue;
      if (op == "--offline") it->state = "offline";
      if (op == "--ready") it->state = "ready";
      // Updating a target that the file no longer names removes it, just as --delete does.
      if (op == "--delete" || (op == "--update" && configuredTarget(it->name) == nullptr)) {
        targets_.erase(it);
      } else if (op == "--update") {
        refresh(*it);
      }
      // Leaving after the first match also means the iterator is not used again once erase has
      // made it invalid.
      return {};
    }
    // This message goes to standard output, not to the error text, together with exit code 1.
    return {"There is no target " + which + ", can't continue!\n", "", 1, false};
  }
  return {"", "tgt-admin: not simulated\n", 1, false};
}

}  // namespace testing
}  // namespace nk
