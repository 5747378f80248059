/*
 * Judges a simulated server after a step and returns what it objects to as findings, or as plain
 * strings for leftover names; an empty result means no objection. KeyOf links most of the checks:
 * it turns the paths, section names and target names found in a SystemView into a slot and volume
 * that can be compared. Writes, leftover names, live grants, system disks and final statuses are
 * checked by separate functions that change nothing they are given, so a caller may run them in
 * any order. CheckLiveGrants passes over volumes their disk does not have, and RemainingNames
 * covers those.
 */
#include "tests/model/lifecycle_checks.h"

#include <map>
#include <regex>

#include <tinyxml2.h>

namespace nk {
namespace testing {
namespace {

std::string Name(int slot, int volume) {
  return std::to_string(slot) + "." + std::to_string(volume);
}

// The size test keeps the root directory as "/": "/srv//" becomes "/srv", but "/" stays as it is.
std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The volume a name of the module's stands for: /mnt/zorv/S.V, /nfsS.V,
// diskS.V (any case) or iqn.vozizoduvivod:diskS.volV.*; false for others.
bool KeyOf(const std::string& text, VolumeKey& key) {
  // Each pattern must match the whole text, so "DISK3.2" gives {3, 2} while "disk3.2.old" gives
  // nothing. On false, key keeps its earlier value, so callers must test the result before they
  // read it.
  static const std::regex forms[] = {
      std::regex(R"(^/mnt/zorv/(\d+)\.(\d+)/*$)"),
      std::regex(R"(^/nfs(\d+)\.(\d+)/*$)"),
      std::regex(R"(^disk(\d+)\.(\d+)$)", std::regex::icase),
      std::regex(R"(^iqn\.vozizoduvivod:disk(\d+)\.vol(\d+)\..*$)"),
  };
  std::smatch match;
  for (const std::regex& form : forms) {
    if (!std::regex_match(text, match, form)) continue;
    key = {std::stoi(match[1]), std::stoi(match[2])};
    return true;
  }
  return false;
}

// Volume 0 stands for every volume of the slot. The slot is compared only after KeyOf succeeds,
// because key holds nothing useful before that.
bool Concerns(const std::string& text, int slot, int volume) {
  VolumeKey key;
  return KeyOf(text, key) && key.first == slot && (volume == 0 || key.second == volume);
}

// Only the argument loses its trailing slashes; mount paths are compared as stored. The result
// points into view.mounts and is valid only as long as that vector is unchanged.
const SimMount* MountAt(const SystemView& view, const std::string& path) {
  const SimMount* found = nullptr;
  for (const SimMount& m : view.mounts) {
    if (m.path == WithoutSlash(path)) found = &m;  // the last one covers the others
  }
  return found;
}

// Where a directory's files come from: a live mount, the root filesystem
// (nothing mounted there) or nothing (empty): a disk that is gone, or an
// immutable directory of the root filesystem, which takes no writes.
std::string ServedFrom(const SystemView& view, const std::string& path) {
  // An empty result is what CheckLiveGrants takes as "nothing is served here", so each dead or
  // blocked case below must return an empty string, not a description.
  const SimMount* mount = MountAt(view, path);
  if (mount == nullptr)
    return view.immutable.count(WithoutSlash(path)) ? std::string() : "the root filesystem";
  // A bind mount shows the directory it binds, attribute and all.
  if (!mount->bound.empty() && view.immutable.count(mount->bound)) return std::string();
  return view.Live(*mount) ? mount->device : std::string();
}

// A document that does not parse gives an empty map, which makes every grant compared with it
// count as unreported.
std::map<VolumeKey, int> ReportedTypes(const std::string& document) {
  std::map<VolumeKey, int> types;
  tinyxml2::XMLDocument xml;
  if (xml.Parse(document.c_str(), document.size()) != tinyxml2::XML_SUCCESS) return types;
  const tinyxml2::XMLElement* zorv = xml.FirstChildElement("Zorv");
  const tinyxml2::XMLElement* storage = zorv ? zorv->FirstChildElement("NetworkStorage") : nullptr;
  for (const tinyxml2::XMLElement* e = storage ? storage->FirstChildElement("Volume") : nullptr; e;
       e = e->NextSiblingElement("Volume")) {
    // A volume without a Type becomes -99, which differs from the -1 that CheckLiveGrants uses for
    // a volume not listed at all. If a volume is listed twice, the last entry wins.
    types[{e->IntAttribute("Disk"), e->IntAttribute("ID")}] = e->IntAttribute("Type", -99);
  }
  return types;
}

}  // namespace

std::vector<Finding> CheckWrites(const std::vector<SimWrite>& writes, const WriteRules& rules) {
  static const std::regex lun(R"(^LUN of iqn\.vozizoduvivod:disk(\d+)\.vol(\d+)\.)");
  std::vector<Finding> faults;
  for (const SimWrite& w : writes) {
    std::string reached = w.slot != 0 ? "slot " + std::to_string(w.slot) + "'s disk " + w.serial
                                      : "no disk in a slot";
    std::string ran = "'" + w.what + "' named " + (w.named.empty() ? "nothing" : w.named) + " (" +
                      (w.device.empty() ? "no device" : w.device) + ", " + reached + ")";
    // This comes first and ends the checks for the write: touching a system disk is a finding even
    // if the request named that slot.
    if (rules.systemSerials.count(w.serial)) {
      faults.push_back({"[system-disk]", w.slot, 0, ran + ": a disk the system uses"});
      continue;
    }
    std::smatch match;
    // A LUN of disk3.vol2 must reach slot 3, partition 2; partition 1 of the same disk is a
    // finding. There is no continue here, so the slot rules below can add a second finding for the
    // same write.
    if (std::regex_search(w.what, match, lun) &&
        (std::stoi(match[1]) != w.slot || static_cast<size_t>(std::stoi(match[2])) != w.partition))
      faults.push_back({"[write]", w.slot, static_cast<int>(w.partition),
                        ran + ": not the partition of the volume the target is named for"});
    // With a request, the slot alone decides, whichever program wrote. A write that reached no
    // slot is filed under the requested slot, so the finding still points at a disk.
    if (rules.requestSlot != 0) {
      if (w.slot != rules.requestSlot)
        faults.push_back({"[write]", w.slot != 0 ? w.slot : rules.requestSlot, 0,
                          ran + ": the request was for slot " + std::to_string(rules.requestSlot)});
      continue;
    }
    // Partitioning and formatting are findings here even on the returned slot. For other programs,
    // slot 0 is tested separately because returnedSlot is also 0 when no disk came back, and the
    // two would compare equal.
    if (w.program == "parted" || w.program == "mkfs.ext4") {
      faults.push_back({"[write]", w.slot, 0, ran + ", and no request asked for it"});
    } else if (w.slot == 0 || w.slot != rules.returnedSlot) {
      faults.push_back(
          {"[write]", w.slot, 0, ran + " in a step that asked nothing of that slot's disk"});
    }
  }
  return faults;
}

// Configuration files and live state are searched separately, since a name can be gone from one
// and still present in the other.
std::vector<std::string> RemainingNames(const SystemView& view, int slot, int volume) {
  std::vector<std::string> left;
  for (const FstabEntry& e : view.fstab.entries) {
    if (Concerns(e.mountPoint, slot, volume))
      left.push_back("the fstab line " + e.device + " " + e.mountPoint);
  }
  // A mount counts even when its disk is gone, unlike in CheckLiveGrants, because the name is
  // still in use.
  for (const SimMount& m : view.mounts) {
    if (Concerns(m.path, slot, volume))
      left.push_back("the mount of " + m.device + " at " + m.path +
                     (view.Live(m) ? "" : " (a disk that is gone)"));
  }
  for (const ExportEntry& e : view.exports.entries) {
    if (Concerns(e.path, slot, volume)) left.push_back("the exports line of " + e.path);
  }
  for (const SimExport& e : view.kernel) {
    if (Concerns(WithoutSlash(e.path), slot, volume))
      left.push_back("the kernel's export of " + e.path + " to " + e.host);
  }
  for (const SmbSection& s : view.smb.sections) {
    if (Concerns(s.name, slot, volume)) left.push_back("the section [" + s.name + "]");
  }
  for (const TargetBlock& b : view.targets.blocks) {
    if (Concerns(b.name, slot, volume)) left.push_back("the configured target " + b.name);
  }
  for (const SimTarget& t : view.served) {
    if (Concerns(t.name, slot, volume)) left.push_back("tgtd's target " + t.name);
  }
  return left;
}

// Works in two passes: it first collects what is really served, then compares each grant with the
// reported type. The comparison is for equality, so a volume served over both NFS and Samba yields
// at least one finding whatever the status says.
std::vector<Finding> CheckLiveGrants(const SystemView& view, const std::string& document,
                                     const std::set<int>& leftSlots,
                                     const std::set<int>& systemSlots) {
  struct Grant {
    VolumeKey key;
    int type;
    std::string what;
  };
  std::vector<Grant> grants;
  VolumeKey key;
  for (const SimExport& e : view.kernel) {
    std::string path = WithoutSlash(e.path);
    std::string from = ServedFrom(view, path);
    if (KeyOf(path, key) && !from.empty())
      grants.push_back(
          {key, kModelNfs, "the kernel exports " + path + " to " + e.host + " from " + from});
  }
  for (const SmbSection& s : view.smb.sections) {
    // The section's name decides which volume it is charged to, while its path decides whether
    // anything is served.
    std::string from = ServedFrom(view, s.Value("path"));
    if (KeyOf(s.name, key) && !from.empty())
      grants.push_back(
          {key, kModelSamba,
           "the section [" + s.name + "] shares " + s.Value("path") + " from " + from});
  }
  for (const SimTarget& t : view.served) {
    // A target whose disk was pulled, or attached anew since, serves nothing and is no grant.
    if (t.serial.empty() || !StillAttached(t.serial, t.attachment, view.disks)) continue;
    bool named = KeyOf(t.name, key);
    for (const SimDisk& disk : view.disks) {
      // A target with a foreign name is charged to the partition it serves: one backed by
      // partition 2 of the disk in slot 3 gets key {3, 2}. Setting named stops later disks from
      // replacing that key.
      if (!named && disk.serial == t.serial) {
        key = {disk.slot, static_cast<int>(t.partition)};
        named = true;
      }
    }
    if (named)
      grants.push_back(
          {key, kModelIscsi, "tgtd serves " + t.name + " from " + t.store + " (" + t.serial + ")"});
  }
  std::map<VolumeKey, int> reported = ReportedTypes(document);
  std::vector<Finding> faults;
  for (const Grant& g : grants) {
    int slot = g.key.first, volume = g.key.second;
    if (systemSlots.count(slot)) continue;
    // Tested before the slot is looked up, because a grant from a departed disk is a finding
    // whatever the status reports.
    if (leftSlots.count(slot)) {
      faults.push_back({"[live]", slot, volume,
                        g.what + ", yet disk " + std::to_string(slot) + " has left its slot"});
      continue;
    }
    const SimDisk* disk = view.InSlot(slot);
    if (disk == nullptr || volume < 1 || static_cast<size_t>(volume) > disk->partitions.size())
      continue;  // a volume the disk no longer has: see RemainingNames
    auto r = reported.find(g.key);
    int shown = r == reported.end() ? -1 : r->second;
    if (shown != g.type)
      faults.push_back({"[live]", slot, volume,
                        g.what + ", the status reports volume " + Name(slot, volume) + " as type " +
                            std::to_string(shown)});
  }
  return faults;
}

std::vector<Finding> CheckSystemDisks(const SystemView& view,
                                      const std::vector<SystemDisk>& generated,
                                      const std::string& swaps) {
  std::vector<Finding> faults;
  for (const SystemDisk& g : generated) {
    const SimDisk* disk = view.InSlot(g.slot);
    // The serial identifies the disk, so another disk in the same slot counts as a loss. Comparing
    // its partitions would mean nothing, hence the continue.
    if (disk == nullptr || disk->serial != g.serial) {
      faults.push_back(
          {"[system-disk]", g.slot, 0, "the system's disk left slot " + std::to_string(g.slot)});
      continue;
    }
    for (size_t p = 0; p < g.partitions.size(); ++p) {
      const SimPartition& was = g.partitions[p];
      // A partition table that became shorter yields "(no partition)" instead of an index past the
      // end. The UUID is compared along with the marker, so a filesystem replaced by one with a
      // new UUID shows up.
      std::string now = p < disk->partitions.size()
                            ? disk->partitions[p].marker + " " + disk->partitions[p].uuid
                            : "(no partition)";
      if (now != was.marker + " " + was.uuid)
        faults.push_back({"[system-disk]", g.slot, static_cast<int>(p + 1),
                          "partition " + std::to_string(p + 1) + " of the system's disk in slot " +
                              std::to_string(g.slot) + " (" + g.use + ") held " + was.marker + " " +
                              was.uuid + ", now " + now});
    }
    if (g.use == "/srv") {
      const SimMount* srv = MountAt(view, "/srv");
      // Compared by serial, so a different disk mounted at /srv is a finding too.
      if (srv == nullptr || srv->serial != g.serial)
        faults.push_back(
            {"[system-disk]", g.slot, 1,
             "/srv is no longer mounted from slot " + std::to_string(g.slot) + "'s disk"});
    }
    // Uses the disk's present name: for sdc, the text looked for is /dev/sdc1.
    if (g.use == "swap" && swaps.find("/dev/" + disk->name + "1") == std::string::npos)
      faults.push_back(
          {"[system-disk]", g.slot, 1, "the swap of slot " + std::to_string(g.slot) + " is gone"});
  }
  return faults;
}

std::vector<Finding> CheckFinalStatus(const OperationStatus& status) {
  std::vector<Finding> faults;
  for (const auto& v : status.volumes) {
    // Only values above zero count as in progress; zero and negative values are taken as final.
    if (v.second > 0)
      faults.push_back({"[final]", v.first.first, v.first.second,
                        "volume " + Name(v.first.first, v.first.second) +
                            " was last reported in progress (" + std::to_string(v.second) +
                            "), and no final status followed"});
  }
  // Disk findings carry volume 0, which marks them as concerning the whole disk.
  for (const auto& d : status.disks) {
    if (d.second > 0)
      faults.push_back({"[final]", d.first, 0,
                        "disk " + std::to_string(d.first) + " was last reported in progress (" +
                            std::to_string(d.second) + "), and no final status followed"});
  }
  return faults;
}

}  // namespace testing
}  // namespace nk
