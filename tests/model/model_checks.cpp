/*
 * Compares three accounts of the same storage: the configuration files, the state of the simulated
 * kernel and daemon, and the status XML. GrantedTo rebuilds one volume's publication from a
 * SystemView and notes contradictions on the way; CompareStatus takes such results, keyed by slot
 * and volume, and holds the status document against them. SystemFaults looks for disagreements
 * across the whole view, while Foreign and CompareForeign work as a pair on views taken before and
 * after a step. The view is passed as const throughout, and failures come back as text or Finding
 * values, not as test assertions, so the caller decides how to report them.
 */
#include "tests/model/model_checks.h"

#include <regex>
#include <set>
#include <sstream>

#include <tinyxml2.h>
#include <boost/filesystem.hpp>

#include "tests/support/text_words.h"

namespace nk {
namespace testing {
namespace {

std::string Trim(const std::string& text) {
  return TrimBlanks(text);
}

// An empty set is written as (none), so a fault text still shows that a side had no entries. The
// set is sorted, so equal sets read the same.
std::string Joined(const std::set<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text.empty() ? "(none)" : text;
}

// Lets /nfs3.1/ and /nfs3.1 compare equal. The size test keeps a lone / from shrinking to an empty
// path.
std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Order and repeats are lost on purpose of comparison: "a, b,,a" gives the set of a and b, with
// blanks trimmed and empty pieces dropped.
std::set<std::string> SplitAddresses(const std::string& text) {
  std::set<std::string> items;
  std::istringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) {
    piece = Trim(piece);
    if (!piece.empty()) items.insert(piece);
  }
  return items;
}

// "<world>" is how exportfs -v names "*".
std::string KernelHost(const std::string& host) {
  return host == "<world>" ? "*" : host;
}

}  // namespace

std::string Finding::Line() const {
  return tag + " " + text;
}

Finding Found(const std::string& tag, const std::string& text) {
  // The first match in the text decides. "/mnt/zorv/3.2", "/nfs3.2" and "disk3.vol2" fill groups 1
  // and 2 with 3 and 2; "disk 4" fills group 3 alone and so gives slot 4, volume 0. Without a
  // match both numbers keep their default of 0.
  static const std::regex name(R"((?:/mnt/zorv/|/nfs|disk)(\d+)\.(?:vol)?(\d+)|disk (\d+))",
                               std::regex::icase);
  Finding finding;
  finding.tag = tag;
  finding.text = text;
  std::smatch match;
  if (std::regex_search(text, match, name)) {
    finding.slot = std::stoi(match[1].matched ? match[1].str() : match[3].str());
    finding.volume = match[2].matched ? std::stoi(match[2]) : 0;
  }
  return finding;
}

// Serial and attachment are looked up among the disks of this view, so the answer holds for the
// moment the view was taken, not for later changes.
bool SystemView::Live(const SimMount& mount) const {
  return StillAttached(mount.serial, mount.attachment, disks);
}

const SimDisk* SystemView::InSlot(int slot) const {
  for (const SimDisk& disk : disks) {
    if (disk.slot == slot) return &disk;
  }
  return nullptr;
}

// Follows links inside the simulated root and gives the path as the simulated system would name
// it: with root /tmp/r, a link that ends at /tmp/r/dev/sdb1 gives /dev/sdb1. A target outside the
// root is returned in full. Relative paths, and paths that do not exist, give an empty string,
// since canonical needs an existing file.
std::string SystemView::ResolveDevice(const std::string& path) const {
  if (path.empty() || path[0] != '/') return std::string();
  boost::system::error_code error;
  boost::filesystem::path resolved = boost::filesystem::canonical(root + path, error);
  if (error) return std::string();
  std::string text = resolved.string();
  return text.compare(0, root.size(), root) == 0 ? text.substr(root.size()) : text;
}

// Works in two passes. The first gathers the traces of the volume from fstab, mounts, shares,
// exports, kernel table, target blocks and served targets; the second picks one publication type
// and checks that its traces are complete and agree. Faults are collected without stopping, so a
// single call can report several.
Granted GrantedTo(const SystemView& view, int slot, int volume) {
  Granted granted;
  const std::string name = std::to_string(slot) + "." + std::to_string(volume);
  const std::string mountPath = "/mnt/zorv/" + name;
  const std::string exportPath = "/nfs" + name;
  const std::string iqnStart =
      "iqn.vozizoduvivod:disk" + std::to_string(slot) + ".vol" + std::to_string(volume) + ".";
  std::string device, serial;
  int attachment = 0;
  for (const SimDisk& disk : view.disks) {
    if (disk.slot != slot) continue;
    device = "/dev/" + disk.name + std::to_string(volume);
    serial = disk.serial;
    attachment = disk.attachment;
  }
  // The volume's own partition as the kernel has it now, whatever its name.
  auto ours = [&](const std::string& s, size_t partition, int instance) {
    // Serial, partition and attachment must all agree, so a mount left from an earlier attachment
    // of the same disk does not count as this volume. With no disk in the slot the serial stays
    // empty, and the first test keeps entries without a serial from matching it.
    return !s.empty() && s == serial && partition == static_cast<size_t>(volume) &&
           instance == attachment;
  };
  auto fault = [&](const std::string& text) { granted.faults.push_back(text); };

  size_t volumeLines = 0, bindLines = 0;
  for (const FstabEntry& e : view.fstab.entries) {
    if (e.mountPoint == mountPath) ++volumeLines;
    if (e.mountPoint == exportPath) ++bindLines;
  }
  bool volumeMounted = false, bindMounted = false;
  std::vector<std::string> deviceMounts;
  for (const SimMount& m : view.mounts) {
    bool own = ours(m.serial, m.partition, m.attachment);
    // The right path is not enough: a mount at /mnt/zorv/3.1 or /nfs3.1 that belongs to another
    // partition or attachment is a fault, and it does not set the mounted flags below.
    if ((m.path == mountPath || m.path == exportPath) && !own)
      fault(m.path + " holds a mount of " + m.device +
            (view.Live(m) ? "" : " (a disk that is gone)") + ", not of the volume");
    if (m.path == mountPath && own) volumeMounted = true;
    if (m.path == exportPath && own) bindMounted = true;
    // Collected for any path, not just the two expected ones, because a partition served as a LUN
    // may not be mounted anywhere.
    if (own) deviceMounts.push_back(m.path);
  }
  std::vector<const SmbSection*> shares;
  for (const SmbSection& s : view.smb.sections) {
    if (Lower(s.name) == "disk" + name) shares.push_back(&s);
  }
  std::set<std::string> fileHosts, kernelHosts;
  size_t exportLines = 0;
  for (const ExportEntry& e : view.exports.entries) {
    if (e.path != exportPath) continue;
    ++exportLines;
    // Hosts are merged over repeated lines for the same path, so one line with two hosts equals
    // two lines with one host each.
    fileHosts.insert(e.hosts.begin(), e.hosts.end());
  }
  for (const SimExport& e : view.kernel) {
    if (WithoutSlash(e.path) == exportPath) kernelHosts.insert(e.host);
  }
  std::vector<const TargetBlock*> blocks;
  for (const TargetBlock& b : view.targets.blocks) {
    // The prefix ends in a dot, so the names of volume 1 do not also match those of volume 10:
    // "vol1." is no prefix of "vol10.".
    bool mine = b.name.compare(0, iqnStart.size(), iqnStart) == 0;
    // A block under an unrelated name still belongs to the volume when one of its stores resolves
    // to the volume's device, for example through a link to /dev/sdb1.
    for (const std::string& store : b.stores) mine = mine || view.ResolveDevice(store) == device;
    if (mine) blocks.push_back(&b);
  }
  std::vector<const SimTarget*> served;
  for (const SimTarget& t : view.served) {
    // Either the name or the partition is enough here. A target with the right name but the wrong
    // partition must be kept, so that the check further down can report it.
    if (t.name.compare(0, iqnStart.size(), iqnStart) == 0 ||
        ours(t.serial, t.partition, t.attachment))
      served.push_back(&t);
  }

  // One trace of a kind is enough to claim that kind, so a half-removed publication is reported as
  // incomplete rather than passed over. Plain volume lines in fstab are no evidence for either
  // type, as both NFS and Samba need them.
  bool iscsi = !blocks.empty() || !served.empty();
  bool samba = !shares.empty();
  bool nfs = exportLines > 0 || !kernelHosts.empty() || bindLines > 0 || bindMounted;
  if (int(iscsi) + int(samba) + int(nfs) > 1) {
    fault(std::string("published more than one way:") + (samba ? " Samba share" : "") +
          (nfs ? " NFS export" : "") + (iscsi ? " iSCSI target" : ""));
  }
  // When several kinds are present, the order iSCSI, NFS, Samba settles which one is returned and
  // checked in detail; the fault above already names them all.
  if (iscsi) {
    granted.publication.type = kModelIscsi;
    if (blocks.size() != 1) fault(std::to_string(blocks.size()) + " target blocks in the file");
    if (served.size() != 1) fault(std::to_string(served.size()) + " targets served by the daemon");
    if (!blocks.empty()) {
      granted.location = blocks[0]->name;
      granted.publication.clients.insert(blocks[0]->initiators.begin(),
                                         blocks[0]->initiators.end());
      // A block without initiators is open to everyone and is written as ALL. The daemon's empty
      // list gets the same treatment below, so two unrestricted sides compare equal.
      if (granted.publication.clients.empty()) granted.publication.clients.insert("ALL");
    }
    // Just the first block and the first served target are compared; surplus ones have been
    // reported by the two counts above.
    if (!served.empty() && !blocks.empty()) {
      std::set<std::string> acls(served[0]->acls.begin(), served[0]->acls.end());
      if (acls.empty()) acls.insert("ALL");
      if (acls != granted.publication.clients)
        fault("the daemon admits " + Joined(acls) + ", the file " +
              Joined(granted.publication.clients));
      if (!ours(served[0]->serial, served[0]->partition, served[0]->attachment))
        fault("the daemon serves " + served[0]->store +
              (served[0]->serial.empty() ? " (no partition)"
                                         : " (a partition of " + served[0]->serial + ")") +
              ", not " + device);
    }
    if (volumeLines + bindLines > 0) fault("fstab lines are left for a LUN");
    for (const std::string& path : deviceMounts) fault("the LUN's partition is mounted at " + path);
  } else if (nfs) {
    granted.publication.type = kModelNfs;
    granted.location = exportPath;
    granted.publication.clients = fileHosts;
    if (volumeLines != 1) fault(std::to_string(volumeLines) + " fstab lines for " + mountPath);
    if (bindLines != 1) fault(std::to_string(bindLines) + " fstab lines for " + exportPath);
    if (!volumeMounted) fault(mountPath + " is not mounted");
    if (!bindMounted) fault(exportPath + " is not mounted");
    if (exportLines == 0) fault("no exports line for " + exportPath);
    // The sets must be equal, so both a host the kernel still serves and one it has not yet taken
    // up are faults.
    if (kernelHosts != fileHosts)
      fault("the kernel exports " + exportPath + " to " + Joined(kernelHosts) + ", the file to " +
            Joined(fileHosts));
  } else if (samba) {
    granted.publication.type = kModelSamba;
    granted.location = shares[0]->name;
    if (shares.size() != 1) fault(std::to_string(shares.size()) + " shares disk" + name);
    if (WithoutSlash(shares[0]->Value("path")) != mountPath)
      fault("the share's path is " + shares[0]->Value("path"));
    if (volumeLines != 1) fault(std::to_string(volumeLines) + " fstab lines for " + mountPath);
    if (!volumeMounted) fault(mountPath + " is not mounted");
  } else {
    // Bind lines and bind mounts need no test here, since either would have led to the NFS branch.
    if (volumeLines > 0) fault("an unpublished volume keeps an fstab line for " + mountPath);
    if (volumeMounted) fault("an unpublished volume stays mounted at " + mountPath);
  }
  return granted;
}

// Looks at relations between tables instead of at one volume, so it also catches entries whose
// slot or volume no longer exists and which a walk over the present volumes would miss.
std::vector<std::string> SystemFaults(const SystemView& view) {
  std::vector<std::string> faults;
  for (const SimTarget& t : view.served) {
    for (const SimMount& m : view.mounts) {
      // The attachment is part of the match, so a stale mount from before a disk was pulled is not
      // taken for a mount of the partition now served. Targets without a serial have no partition
      // to compare.
      if (!t.serial.empty() && m.serial == t.serial && m.partition == t.partition &&
          m.attachment == t.attachment)
        faults.push_back("two-way exposure: " + m.device + " is the LUN of " + t.name +
                         " and mounted at " + m.path);
    }
  }
  // Takes the volume directory itself or a path below it: /mnt/zorv/3.1/docs yields /mnt/zorv/3.1
  // as group 1. Shares elsewhere are the administrator's concern and are skipped.
  static const std::regex onVolume(R"(^(/mnt/zorv/\d+\.\d+)(/.*)?$)");
  size_t globals = 0;
  for (const SmbSection& s : view.smb.sections) {
    if (Lower(s.name) == "global") ++globals;
    std::smatch match;
    std::string path = WithoutSlash(s.Value("path"));
    if (Lower(s.name) == "global" || !std::regex_match(path, match, onVolume)) continue;
    bool mounted = false;
    for (const SimMount& m : view.mounts) mounted = mounted || m.path == match[1];
    if (!mounted)
      faults.push_back("dangling share: [" + s.name + "] points at " + path + " on " +
                       std::string(match[1]) + ", which is not mounted");
  }
  if (globals > 1) faults.push_back(std::to_string(globals) + " [global] sections in smb.conf");

  // Grants are flattened to pairs of path and host, which makes line order and grouping
  // irrelevant. The two loops below then look for pairs present on one side but not on the other.
  std::set<std::pair<std::string, std::string>> file, kernel;
  for (const ExportEntry& e : view.exports.entries) {
    for (const std::string& host : e.hosts) file.insert({e.path, host});
  }
  for (const SimExport& e : view.kernel) kernel.insert({WithoutSlash(e.path), e.host});
  for (const auto& grant : kernel) {
    if (!file.count(grant))
      faults.push_back("the kernel exports " + grant.first + " to " + grant.second +
                       ", which /etc/exports no longer grants");
  }
  for (const auto& grant : file) {
    if (!kernel.count(grant))
      faults.push_back("/etc/exports grants " + grant.first + " to " + grant.second +
                       ", which the kernel does not export");
  }

  std::map<std::string, std::set<std::string>> configured, daemon;
  for (const TargetBlock& b : view.targets.blocks) {
    // The subscript creates the entry even when the initiator list is empty, so an unrestricted
    // target still counts as configured. Blocks that share a name have their initiators merged.
    configured[b.name].insert(b.initiators.begin(), b.initiators.end());
  }
  for (const SimTarget& t : view.served) daemon[t.name].insert(t.acls.begin(), t.acls.end());
  for (const auto& t : daemon) {
    auto c = configured.find(t.first);
    if (c == configured.end()) {
      faults.push_back("the daemon serves " + t.first + ", which the configuration lacks");
    } else if (c->second != t.second) {
      faults.push_back("the daemon admits " + Joined(t.second) + " to " + t.first +
                       ", the configuration " + Joined(c->second));
    }
  }
  for (const auto& c : configured) {
    if (!daemon.count(c.first))
      faults.push_back("the configuration holds " + c.first + ", which the daemon does not serve");
  }
  return faults;
}

// The initialisers are positional and must follow the member order of ForeignState: fstab, smb,
// exports, targets. All but targets and exports have the same type as each other too, so a swap
// would still compile.
ForeignState Foreign(const SystemView& view) {
  return {ForeignLines(view.fstab.lines), ForeignLines(view.smb.lines),
          ForeignLines(view.exports.lines), ForeignLines(view.targets.lines)};
}

std::vector<std::string> CompareForeign(const ForeignState& before, const ForeignState& after) {
  std::vector<std::string> faults;
  auto compare = [&](const char* file, const std::vector<std::string>& a,
                     const std::vector<std::string>& b) {
    if (a == b) return;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    std::string was = i < a.size() ? "'" + a[i] + "'" : "(end)";
    std::string now = i < b.size() ? "'" + b[i] + "'" : "(end)";
    faults.push_back(std::string(file) + ": the administrator's line " + std::to_string(i + 1) +
                     " of " + std::to_string(a.size()) + " was " + was + ", is now " + now);
  };
  compare("fstab", before.fstab, after.fstab);
  compare("smb.conf", before.smb, after.smb);
  compare("exports", before.exports, after.exports);
  compare("targets.conf", before.targets, after.targets);
  return faults;
}

// Repeated [global] sections are folded together, a later value replacing an earlier one. The tgt
// parameters stay a list, so their order and repeats count in comparisons.
GlobalSettings GlobalsOf(const SystemView& view) {
  GlobalSettings settings;
  for (const SmbSection& s : view.smb.sections) {
    if (Lower(s.name) != "global") continue;
    for (const auto& setting : s.settings) {
      if (setting.first != "include") settings.samba[setting.first] = setting.second;
    }
  }
  settings.tgt = view.targets.parameters;
  return settings;
}

std::string Describe(const GlobalSettings& settings) {
  std::string text = "Samba:";
  for (const auto& s : settings.samba) text += " " + s.first + "=" + s.second + ";";
  text += " tgt:";
  for (const auto& s : settings.tgt) text += " " + s.first + "=" + s.second + ";";
  return text;
}

// Checks in both directions: the granted volumes must be reported correctly, and the reported ones
// must exist or belong to an excused slot. A document that cannot be read or has no NetworkStorage
// ends the check with a single finding, as nothing further could be compared.
std::vector<Finding> CompareStatus(const std::string& document, const SystemView& view,
                                   const std::map<VolumeKey, Granted>& granted,
                                   const std::set<int>& leftSlots,
                                   const std::set<int>& systemSlots) {
  std::vector<Finding> faults;
  auto fault = [&](int slot, int volume, const std::string& text) {
    faults.push_back({"[status]", slot, volume, text});
  };
  tinyxml2::XMLDocument xml;
  if (xml.Parse(document.c_str(), document.size()) != tinyxml2::XML_SUCCESS) {
    return {Found("[status]", "the status document does not parse: " + document.substr(0, 200))};
  }
  const tinyxml2::XMLElement* zorv = xml.FirstChildElement("Zorv");
  const tinyxml2::XMLElement* storage = zorv ? zorv->FirstChildElement("NetworkStorage") : nullptr;
  if (storage == nullptr) return {Found("[status]", "the status document has no NetworkStorage")};

  // The pointers refer into xml and are valid only while it lives. A repeated Volume element
  // replaces the earlier one with the same disk and ID.
  std::map<VolumeKey, const tinyxml2::XMLElement*> reported;
  std::set<int> listed;
  for (const tinyxml2::XMLElement* e = storage->FirstChildElement(); e;
       e = e->NextSiblingElement()) {
    std::string element = e->Name();
    if (element == "Volume") reported[{e->IntAttribute("Disk"), e->IntAttribute("ID")}] = e;
    if (element != "Disk") continue;
    int slot = e->IntAttribute("ID");
    listed.insert(slot);
    const char* name = e->Attribute("Name");
    // A system disk must not appear at all, whereas a disk that left its slot may appear, but
    // without a name.
    if (systemSlots.count(slot)) {
      fault(slot, 0,
            "the status lists disk " + std::to_string(slot) + " (" + (name ? name : "") +
                "), which the system uses");
    } else if (leftSlots.count(slot) && name != nullptr && *name != '\0') {
      fault(slot, 0,
            "the status shows disk " + std::to_string(slot) + ", which has left its slot, as " +
                name);
    }
    // The partition count is compared only for a disk present in the view; departed and system
    // disks are excluded, as their entries do not follow the files.
    const SimDisk* disk = leftSlots.count(slot) ? nullptr : view.InSlot(slot);
    if (disk != nullptr && !systemSlots.count(slot) &&
        static_cast<size_t>(e->IntAttribute("Volumes")) != disk->partitions.size()) {
      fault(slot, 0,
            "the status reports " + std::to_string(e->IntAttribute("Volumes")) +
                " volumes on disk " + std::to_string(slot) + ", the disk has " +
                std::to_string(disk->partitions.size()));
    }
  }
  for (int slot : leftSlots) {
    if (!listed.count(slot))
      fault(slot, 0, "disk " + std::to_string(slot) + " left its slot and is no longer listed");
  }
  for (const auto& g : granted) {
    std::string name = std::to_string(g.first.first) + "." + std::to_string(g.first.second);
    auto r = reported.find(g.first);
    if (r == reported.end()) {
      fault(g.first.first, g.first.second, "volume " + name + " is missing from the status");
      continue;
    }
    const tinyxml2::XMLElement* e = r->second;
    Publication shown;
    // The default of -99 keeps a missing attribute from being read as type 0.
    shown.type = e->IntAttribute("Type", -99);
    const char* address = e->Attribute("AllowedAddress");
    if (shown.type == kModelNfs || shown.type == kModelIscsi)
      shown.clients = SplitAddresses(address ? address : "");
    // Walks a copy, because the set itself is changed in the loop. Each host is brought to the
    // kernel's spelling, so <world> and * count as the same client.
    for (std::string& host : std::vector<std::string>(shown.clients.begin(), shown.clients.end())) {
      if (KernelHost(host) != host) {
        shown.clients.erase(host);
        shown.clients.insert(KernelHost(host));
      }
    }
    if (shown != g.second.publication) {
      fault(g.first.first, g.first.second,
            "the status reports volume " + name + " as " + Describe(shown) + ", the files grant " +
                Describe(g.second.publication));
      // With the type or clients already wrong, a location fault would add only noise, so the
      // volume is done.
      continue;
    }
    std::string location = e->Attribute("Location") ? e->Attribute("Location") : "";
    // Samba treats share names without regard to case; export paths and target names must match
    // exactly.
    bool same = shown.type == kModelSamba ? Lower(location) == Lower(g.second.location)
                                          : location == g.second.location;
    if (shown.type != kModelNone && !same)
      fault(g.first.first, g.first.second,
            "the status reports volume " + name + " at '" + location + "', the files at '" +
                g.second.location + "'");
  }
  // The reverse direction. Volumes of a departed disk may still be listed, provided they are shown
  // as unpublished; a missing type fails that test too.
  for (const auto& r : reported) {
    int slot = r.first.first;
    std::string name = std::to_string(slot) + "." + std::to_string(r.first.second);
    if (leftSlots.count(slot)) {
      if (r.second->IntAttribute("Type", -99) != kModelNone)
        fault(slot, r.first.second,
              "the status reports volume " + name + " of a disk that left its slot as type " +
                  std::to_string(r.second->IntAttribute("Type", -99)));
    } else if (!granted.count(r.first) && !systemSlots.count(slot)) {
      fault(slot, r.first.second, "the status reports volume " + name + ", which does not exist");
    }
  }

  GlobalSettings files = GlobalsOf(view);
  GlobalSettings shown;
  const tinyxml2::XMLElement* global = storage->FirstChildElement("Global");
  const tinyxml2::XMLElement* tgt = global ? global->FirstChildElement("tgt") : nullptr;
  // A missing Global or tgt element leaves the list empty, which then matches files without
  // parameters and differs from files that have some.
  for (const tinyxml2::XMLElement* s = tgt ? tgt->FirstChildElement("Set") : nullptr; s;
       s = s->NextSiblingElement("Set")) {
    shown.tgt.push_back({Trim(s->Attribute("Name") ? s->Attribute("Name") : ""),
                         Trim(s->Attribute("Value") ? s->Attribute("Value") : "")});
  }
  // Several Samba elements are merged with the last value winning and include left out, the same
  // rules GlobalsOf applies, so that the two maps can be compared directly.
  for (const tinyxml2::XMLElement* samba = global ? global->FirstChildElement("Samba") : nullptr;
       samba; samba = samba->NextSiblingElement("Samba")) {
    for (const tinyxml2::XMLElement* s = samba->FirstChildElement("Set"); s;
         s = s->NextSiblingElement("Set")) {
      std::string key = Lower(Trim(s->Attribute("Name") ? s->Attribute("Name") : ""));
      if (key != "include")
        shown.samba[key] = Trim(s->Attribute("Value") ? s->Attribute("Value") : "");
    }
  }
  if (shown.samba != files.samba || shown.tgt != files.tgt)
    fault(0, 0,
          "the status reports the global settings " + Describe(shown) + ", the files hold " +
              Describe(files));
  return faults;
}

// Documents are read in the order given and later values overwrite earlier ones: status 1 followed
// by 0 for the same volume leaves 0. Documents that do not parse are skipped, and a missing Status
// attribute is stored as 0.
OperationStatus ReadOperationStatus(const std::vector<std::string>& documents) {
  OperationStatus status;
  for (const std::string& text : documents) {
    tinyxml2::XMLDocument xml;
    if (xml.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) continue;
    const tinyxml2::XMLElement* zorv = xml.FirstChildElement("Zorv");
    const tinyxml2::XMLElement* storage =
        zorv ? zorv->FirstChildElement("NetworkStorage") : nullptr;
    for (const tinyxml2::XMLElement* e = storage ? storage->FirstChildElement() : nullptr; e;
         e = e->NextSiblingElement()) {
      if (std::string(e->Name()) == "Volume")
        status.volumes[{e->IntAttribute("Disk"), e->IntAttribute("ID")}] =
            e->IntAttribute("Status");
      if (std::string(e->Name()) == "Disk")
        status.disks[e->IntAttribute("ID")] = e->IntAttribute("Status");
    }
  }
  return status;
}

}  // namespace testing
}  // namespace nk
