#include "operations/slot_leftovers.h"

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "host/log.h"
#include "ipc/commands.h"
#include "operations/mount_table.h"
#include "sysconfig/same_path.h"

namespace nk {
namespace {

// True when text is prefix, the slot, and a volume number after separator
// (then the end of the text, or anything when rest is allowed).
bool NamedForSlot(const std::string& text, const std::string& prefix, int32_t slot,
                  const std::string& separator, bool rest = false) {
  const std::string head = prefix + std::to_string(slot) + separator;
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t end = head.size();
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return end > head.size() && (rest || end == text.size());
}

// The module's mount points of the slot's volumes, or a path below one.
bool SlotMountPoint(const std::string& path, int32_t slot) {
  std::string plain = PathKey(path);
  if (NamedForSlot(plain, "/nfs", slot, ".")) return true;
  const std::string head = "/mnt/zorv/" + std::to_string(slot) + ".";
  if (plain.compare(0, head.size(), head) != 0) return false;
  size_t end = plain.find('/', head.size());
  return NamedForSlot(plain.substr(0, end), "/mnt/zorv/", slot, ".");
}

bool SlotTarget(const ActiveTarget& target, int32_t slot) {
  return NamedForSlot(target.name, "iqn.vozizoduvivod:disk", slot, ".vol", true) ||
         NamedForSlot(target.backingStore, "/dev/disk/by-slot/", slot, "-part");
}

bool SlotShare(const IniSection& section, int32_t slot) {
  return NamedForSlot(section.name, "disk", slot, ".");
}

bool ClearTargets(CSystemConfig& config, int32_t slot) {
  std::vector<ActiveTarget> targets = config.targets;
  std::vector<const ActiveTarget*> cleared;
  for (ActiveTarget& target : targets) {
    if (target.state == kDeleted || !SlotTarget(target, slot)) continue;
    target.state = kDeleted;
    cleared.push_back(&target);
  }
  if (cleared.empty()) return true;
  bool done = config.WriteTargetConfig(targets, false, false);
  if (!done) Log(kLogFailure, "Cannot remove the targets of slot %d from the configuration", slot);
  for (const ActiveTarget* target : cleared) {
    int32_t status = -1;
    std::string output;
    bool known = !target->id.empty() && target->id != "NEWID";
    if (known && (!RunTgtAdmin(kTgtDelete, "tid=" + target->id, status, output) || status != 0)) {
      Log(kLogFailure, "tgt-admin error '%d' while deleting iscsi target %s - %s", status,
          target->name.c_str(), output.c_str());
      done = false;
      continue;
    }
    Log(kLogProgress, "iscsi target %s of the disk that left slot %d removed", target->name.c_str(),
        slot);
  }
  return done;
}

bool ClearShares(CSystemConfig& config, int32_t slot) {
  std::vector<IniSection> sections = config.sambaSections;
  std::vector<std::string> cleared;
  for (IniSection& section : sections) {
    if (section.state == kDeleted || !SlotShare(section, slot)) continue;
    section.state = kDeleted;
    cleared.push_back(section.name);
  }
  if (cleared.empty()) return true;
  if (!config.WriteSambaConfig(sections, false)) {
    Log(kLogFailure, "Cannot remove the samba shares of slot %d from smb.conf", slot);
    return false;
  }
  for (const std::string& name : cleared) {
    Log(kLogProgress, "samba share '%s' of the disk that left slot %d removed", name.c_str(), slot);
  }
  return true;
}

bool ClearExports(CSystemConfig& config, int32_t slot) {
  std::map<std::string, NfsExport> exports = config.nfsExports;
  std::vector<std::string> cleared;
  for (auto& item : exports) {
    if (item.second.state == kDeleted || !SlotMountPoint(item.first, slot)) continue;
    item.second.state = kDeleted;
    cleared.push_back(item.first);
  }
  if (cleared.empty()) return true;
  if (!config.WriteExports(exports)) {
    Log(kLogFailure, "Cannot remove the NFS exports of slot %d from /etc/exports", slot);
    return false;
  }
  for (const std::string& path : cleared) {
    Log(kLogProgress, "NFS share '%s' of the disk that left slot %d removed", path.c_str(), slot);
  }
  return true;
}

bool ClearFstabLines(CSystemConfig& config, int32_t slot) {
  std::vector<Mount> mounts = config.mounts;
  bool cleared = false;
  for (Mount& mount : mounts) {
    if (!mount.fstabEntry || mount.state == kDeleted || !SlotMountPoint(mount.mountPath, slot) ||
        !SourceIsGone(mount.device)) {
      continue;
    }
    mount.state = kDeleted;
    cleared = true;
  }
  if (!cleared) return true;
  if (!config.WriteFstab(mounts)) {
    Log(kLogFailure, "Cannot remove the fstab lines of slot %d", slot);
    return false;
  }
  Log(kLogProgress, "fstab lines of the disk that left slot %d removed", slot);
  return true;
}

// Last mounted first: a bind mount of a volume goes before the volume.
bool ClearGoneMounts(int32_t slot) {
  bool done = true;
  std::vector<TableMount> table = ReadMountTable();
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (!SlotMountPoint(it->path, slot) || !SourceIsGone(it->source)) continue;
    if (!Unmount(it->path, 1, false)) {
      done = false;
      continue;
    }
    Log(kLogProgress, "'%s' of the disk that left slot %d (%s) unmounted", it->path.c_str(), slot,
        it->source.c_str());
  }
  return done;
}

}  // namespace

void WithholdSlotTargets(std::vector<ActiveTarget>& targets, int32_t slot) {
  for (ActiveTarget& target : targets) {
    if (SlotTarget(target, slot)) target.state = kDeleted;
  }
}

void WithholdSlotShares(std::vector<IniSection>& sections, int32_t slot) {
  for (IniSection& section : sections) {
    if (SlotShare(section, slot)) section.state = kDeleted;
  }
}

void WithholdSlotExports(std::map<std::string, NfsExport>& exports, int32_t slot) {
  for (auto& item : exports) {
    if (SlotMountPoint(item.first, slot)) item.second.state = kDeleted;
  }
}

bool ClearSlotPublications(CSystemConfig& config, int32_t slot) {
  // The fstab script drops only lines it has shown: read them first.
  config.RefreshMounts();
  bool done = ClearTargets(config, slot);
  done = ClearShares(config, slot) && done;
  done = ClearExports(config, slot) && done;
  done = ClearFstabLines(config, slot) && done;
  done = ClearGoneMounts(slot) && done;
  config.RefreshMounts();
  return done;
}

}  // namespace nk
