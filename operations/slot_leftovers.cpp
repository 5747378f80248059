/*
 * Withdraws what a slot, or one volume of it, is published as: targets, Samba shares, NFS exports,
 * mounts and fstab lines that fall in a NameScope. WithdrawNamesOf runs one step for each kind,
 * the services before the mounts beneath them. Results pass between steps: the shares that remain
 * decide which mounts may go, and a mount that stays keeps its fstab lines. A failed step does not
 * stop the later ones, and the first failure code is the result. The Withhold functions only mark
 * entries in the caller's lists, while RemountDeparted unmounts a slot's mounts and mounts them
 * again from fstab.
 */
#include "operations/slot_leftovers.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/commands.h"
#include "operations/mount_table.h"
#include "operations/samba_shares.h"
#include "operations/status_reporter.h"
#include "operations/volume_names.h"
#include "sysconfig/config_parsers.h"
#include "sysconfig/same_path.h"

namespace nk {
namespace {

// Each withdrawal step returns 0 or its own code from this list. LeaveOnly and ClearVolumeNames
// pass that code on to the host as the volume's status.
constexpr int32_t kTargetsLeft = -14;
constexpr int32_t kSharesLeft = -11;
constexpr int32_t kExportsLeft = -20;
constexpr int32_t kMountsLeft = -17;
constexpr int32_t kFstabLeft = -9;

constexpr const char kTargetsConfiguration[] = "/etc/tgt/targets.conf";
constexpr const char kExportsFile[] = "/etc/exports";

// "slot 3" or "volume 3.1", for the log.
std::string ScopeText(const NameScope& scope) {
  if (scope.volume == NameScope::kEveryVolume) return "slot " + std::to_string(scope.slot);
  return "volume " + VolumeName(scope.slot, scope.volume);
}

// The text of a system file as it stands; empty when it cannot be read.
std::string ReadSystemFile(const char* path) {
  std::ifstream file(SystemPath(path));
  std::stringstream text;
  // A file that did not open inserts no characters. That only sets the stream's fail bit, so str()
  // still gives an empty string and the parsers find no entries.
  text << file.rdbuf();
  return text.str();
}

// True when a path at or below one of the module's mount points is of a kind
// keep names: below /mnt/zorv/S.V the volume's mount, below /nfsS.V its
// export's.
bool KeptMountPoint(const std::string& path, unsigned keep) {
  NamedVolume name;
  std::string mountPoint;
  if (!ReadPathAtModuleMountPoint(path, name, &mountPoint)) return false;
  // The kind of mount point picks the flag to test: with only kKeepVolumeMount set, a path below
  // the volume's mount is kept and one below its export directory is not.
  return (keep & (ReadNfsDirectory(mountPoint, name) ? kKeepExport : kKeepVolumeMount)) != 0;
}

// Works in two stages: the configuration is written without the targets, then each one the daemon
// serves is deleted by its id. A failed write does not prevent the deletions, but either failure
// makes the result kTargetsLeft.
int32_t WithdrawTargets(CSystemConfig& config, const NameScope& scope, unsigned keep,
                        const std::string& why, bool& found) {
  if (keep & kKeepTarget) return 0;
  std::vector<ActiveTarget> targets = config.targets;
  std::vector<size_t> served;
  for (size_t i = 0; i < targets.size(); ++i) {
    ActiveTarget& target = targets[i];
    if (target.state == kDeleted) continue;
    // A target whose name is outside the scope still counts when its backing store is a partition
    // link of the scope, because it uses the same volume.
    if (!TargetInScope(target.name, scope) && !PartitionLinkInScope(target.backingStore, scope)) {
      continue;
    }
    target.state = kDeleted;
    served.push_back(i);
  }
  // These names are not in config.targets, so there is no entry to mark as deleted; they go to the
  // writer as a separate list.
  std::vector<std::string> unserved = ConfiguredTargetsNotServed(config, scope);
  if (served.empty() && unserved.empty()) return 0;
  found = true;

  bool done = config.WriteTargetConfig(targets, false, false, unserved);
  if (!done) {
    Log(kLogFailure, "Cannot remove the targets under the names of %s from the configuration",
        why.c_str());
  } else {
    for (const std::string& name : unserved) {
      Log(kLogProgress, "iscsi target %s under the names of %s removed from the configuration",
          name.c_str(), why.c_str());
    }
  }
  for (size_t i : served) {
    const ActiveTarget& target = targets[i];
    int32_t status = -1;
    std::string output;
    // A target with no id, or with the placeholder "NEWID", has no tid to pass to tgt-admin.
    // Removing it from the configuration is then all that is done.
    bool known = !target.id.empty() && target.id != "NEWID";
    if (known && (!RunTgtAdmin(kTgtDelete, "tid=" + target.id, status, output) || status != 0)) {
      Log(kLogFailure, "tgt-admin error '%d' while deleting iscsi target %s - %s", status,
          target.name.c_str(), output.c_str());
      done = false;
      continue;
    }
    Log(kLogProgress, "iscsi target %s under the names of %s removed", target.name.c_str(),
        why.c_str());
  }
  return done ? 0 : kTargetsLeft;
}

// sections: the shares as they stand afterwards.
int32_t WithdrawShares(CSystemConfig& config, const NameScope& scope, unsigned keep,
                       const std::string& why, std::vector<IniSection>& sections, bool& found) {
  // Filled before the keep test because WithdrawMounts needs the list even when the shares stay.
  // With an empty list it would find no share in the way and unmount the directory under one.
  sections = config.sambaSections;
  if (keep & kKeepShare) return 0;
  std::vector<std::string> cleared;
  for (IniSection& section : sections) {
    if (section.state == kDeleted || !ShareInScope(section.name, scope)) continue;
    section.state = kDeleted;
    cleared.push_back(section.name);
  }
  if (cleared.empty()) return 0;
  found = true;
  if (!config.WriteSambaConfig(sections, false)) {
    Log(kLogFailure, "Cannot remove the samba shares under the names of %s from smb.conf",
        why.c_str());
    // The write failed, so the deletion marks are dropped again. OtherSharesWithin skips deleted
    // sections, and with the marks left in place WithdrawMounts would treat these shares as gone.
    sections = config.sambaSections;
    return kSharesLeft;
  }
  for (const std::string& name : cleared) {
    Log(kLogProgress, "samba share '%s' under the names of %s removed", name.c_str(), why.c_str());
  }
  return 0;
}

// Takes exports from two sources, the model's list and the lines of the exports file, then lists
// the server's exports again. Success needs that list to hold nothing in scope, not just a written
// file.
int32_t WithdrawExports(CSystemConfig& config, const NameScope& scope, unsigned keep,
                        const std::string& why, bool& found) {
  if (keep & kKeepExport) return 0;
  std::map<std::string, NfsExport> exports = config.nfsExports;
  std::vector<std::string> cleared;
  for (auto& item : exports) {
    if (item.second.state == kDeleted || !NfsDirectoryInScope(item.first, scope)) continue;
    item.second.state = kDeleted;
    cleared.push_back(item.first);
  }
  // A line the server does not export now (its directory was missing when
  // the file was applied) would be exported once the directory is there.
  std::vector<std::string> lines;
  for (const std::string& path : ParseExportsFilePaths(ReadSystemFile(kExportsFile))) {
    if (NfsDirectoryInScope(path, scope) &&
        std::find(lines.begin(), lines.end(), path) == lines.end()) {
      lines.push_back(path);
    }
  }
  if (cleared.empty() && lines.empty()) return 0;
  found = true;
  if (!config.WriteExports(exports, lines)) {
    Log(kLogFailure, "Cannot remove the NFS exports under the names of %s from /etc/exports",
        why.c_str());
    return kExportsLeft;
  }
  // An export can outlast the rewritten file, so the server is asked again. If it cannot be
  // listed, the outcome is unknown and counts as a failure.
  std::map<std::string, NfsExport> listed;
  if (!config.GetNfsExports(listed)) {
    Log(kLogFailure,
        "The NFS exports under the names of %s are not known to be withdrawn: the "
        "server's exports could not be listed",
        why.c_str());
    return kExportsLeft;
  }
  int32_t code = 0;
  for (const auto& item : listed) {
    if (!NfsDirectoryInScope(item.first, scope)) continue;
    Log(kLogFailure, "NFS share '%s' under the names of %s is still exported", item.first.c_str(),
        why.c_str());
    code = kExportsLeft;
  }
  for (const std::string& path : cleared) {
    // A path still listed was already logged as a failure above, so it must not be logged as
    // removed too.
    if (listed.count(path) != 0) continue;
    Log(kLogProgress, "NFS share '%s' under the names of %s removed", path.c_str(), why.c_str());
  }
  for (const std::string& path : lines) {
    // A path found in both sources has been dealt with by the loop above; this one logs those
    // known from the file alone.
    if (std::find(cleared.begin(), cleared.end(), path) != cleared.end()) continue;
    Log(kLogProgress, "NFS export line '%s' under the names of %s removed from /etc/exports",
        path.c_str(), why.c_str());
  }
  return code;
}

// Last mounted first: a bind mount of a volume, or a mount nested in it, goes
// before the volume. stayed: the mount points still mounted afterwards.
int32_t WithdrawMounts(const NameScope& scope, unsigned keep, bool departed, const std::string& why,
                       const std::vector<IniSection>& sections, std::set<std::string>& stayed,
                       bool& changed, bool& found) {
  int32_t code = 0;
  std::vector<TableMount> table = ReadMountTable();
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (!PathAtMountPointInScope(it->path, scope) || KeptMountPoint(it->path, keep)) continue;
    found = true;
    // When the disk has left or the mount's source is gone, the share check below is skipped: the
    // unmount is tried even if a remaining share points into the directory.
    const bool gone = departed || SourceIsGone(it->source);
    if (!gone) {
      // A share that stays would point at an empty directory.
      std::vector<std::string> shares = OtherSharesWithin(sections, std::string(), it->path);
      if (!shares.empty()) {
        std::string names;
        for (const std::string& name : shares) names += (names.empty() ? "" : ", ") + name;
        Log(kLogFailure,
            "'%s' under the names of %s is left mounted: also shared by samba share(s) %s",
            it->path.c_str(), why.c_str(), names.c_str());
        // Kept as a PathKey because WithdrawFstabLines looks its paths up by the same key; a raw
        // path might not match there, and the line of a live mount would be removed.
        stayed.insert(PathKey(it->path));
        code = kMountsLeft;
        continue;
      }
    }
    // One attempt, without killing the processes that use the mount. A busy mount stays, is
    // recorded in stayed and does not keep the loop from trying the others.
    if (!Unmount(it->path, 1, false)) {
      stayed.insert(PathKey(it->path));
      code = kMountsLeft;
      continue;
    }
    changed = true;
    Log(kLogProgress, "'%s' under the names of %s (%s) unmounted", it->path.c_str(), why.c_str(),
        it->source.c_str());
  }
  return code;
}

// Every line of the mount points, mounted or not, but those of a mount that
// stays.
int32_t WithdrawFstabLines(CSystemConfig& config, const NameScope& scope, unsigned keep,
                           const std::string& why, const std::set<std::string>& stayed,
                           bool& changed, bool& found) {
  // One test serves both passes below, so the model's mounts and the raw fstab entries are chosen
  // by the same rule.
  auto withdrawn = [&](const std::string& path) {
    return MountPointInScope(path, scope) && !KeptMountPoint(path, keep) &&
           stayed.count(PathKey(path)) == 0;
  };
  std::vector<Mount> mounts = config.mounts;
  std::vector<std::string> lines;
  for (Mount& mount : mounts) {
    if (mount.state == kDeleted || !mount.fstabEntry || !withdrawn(mount.mountPath)) continue;
    mount.state = kDeleted;
    if (std::find(lines.begin(), lines.end(), mount.mountPath) == lines.end()) {
      lines.push_back(mount.mountPath);
    }
  }
  // Second pass for lines that the mounts above did not supply. Paths are compared as text, so two
  // spellings of one mount point both reach the writer.
  for (const FstabEntry& entry : config.fstabEntries) {
    if (!withdrawn(entry.mountPath)) continue;
    if (std::find(lines.begin(), lines.end(), entry.mountPath) == lines.end()) {
      lines.push_back(entry.mountPath);
    }
  }
  if (lines.empty()) return 0;
  found = true;
  if (!config.WriteFstab(mounts, lines)) {
    Log(kLogFailure, "Cannot remove the fstab lines under the names of %s", why.c_str());
    return kFstabLeft;
  }
  changed = true;
  std::string paths;
  for (const std::string& path : lines) paths += (paths.empty() ? "" : ", ") + path;
  Log(kLogProgress, "fstab lines under the names of %s removed: %s", why.c_str(), paths.c_str());
  return 0;
}

}  // namespace

namespace {

int32_t WithdrawNamesOf(CSystemConfig& config, const NameScope& scope, unsigned keep, bool departed,
                        bool* found) {
  const std::string why = ScopeText(scope);
  int32_t code = 0;
  // Keeps the first failure: if the shares step gives -11 and the mounts step -17, the result is
  // -11. Later steps still run.
  auto note = [&code](int32_t result) {
    if (code == 0) code = result;
  };
  bool any = false;
  note(WithdrawTargets(config, scope, keep, why, any));
  std::vector<IniSection> sections;
  note(WithdrawShares(config, scope, keep, why, sections, any));
  note(WithdrawExports(config, scope, keep, why, any));
  std::set<std::string> stayed;
  bool changed = false;
  note(WithdrawMounts(scope, keep, departed, why, sections, stayed, changed, any));
  note(WithdrawFstabLines(config, scope, keep, why, stayed, changed, any));
  // Only the mount and fstab steps set changed. Without this reading the model would go on listing
  // mounts and lines that are gone.
  if (changed) config.RefreshMounts();
  if (found != nullptr) *found = any;
  return code;
}

}  // namespace

// Passes departed as false, so each mount's own source decides whether its disk counts as gone.
int32_t WithdrawNames(CSystemConfig& config, const NameScope& scope, unsigned keep, bool* found) {
  return WithdrawNamesOf(config, scope, keep, false, found);
}

std::vector<std::string> ConfiguredTargetsNotServed(const CSystemConfig& config,
                                                    const NameScope& scope) {
  // A target of the configuration that the daemon does not serve now (its
  // backing store was missing when it started, a restored backup) would be
  // served the next time the configuration is applied.
  std::set<std::string> known;
  // Every target in the model counts as known, whatever its state, so one already marked deleted
  // is not reported as unserved.
  for (const ActiveTarget& target : config.targets) known.insert(target.name);
  std::vector<ConfiguredTarget> configured;
  std::vector<std::string> includes;
  ParseTargetsConfiguration(ReadSystemFile(kTargetsConfiguration), configured, includes);
  std::vector<std::string> unserved;
  for (const ConfiguredTarget& target : configured) {
    if (TargetInScope(target.name, scope) && known.count(target.name) == 0 &&
        std::find(unserved.begin(), unserved.end(), target.name) == unserved.end()) {
      unserved.push_back(target.name);
    }
  }
  return unserved;
}

// Returns the paths as fstab spells them, not as mountPoint does, each spelling once.
// RemoveSambaShare hands them to WriteFstab as the lines to drop.
std::vector<std::string> FstabLinesAt(const CSystemConfig& config, const std::string& mountPoint) {
  std::vector<std::string> lines;
  for (const FstabEntry& entry : config.fstabEntries) {
    if (SamePath(entry.mountPath, mountPoint) &&
        std::find(lines.begin(), lines.end(), entry.mountPath) == lines.end()) {
      lines.push_back(entry.mountPath);
    }
  }
  return lines;
}

// Run before a volume is published or its share withdrawn, with keep naming what may remain. On
// success it sends no status and leaves that to the caller; on failure it has already sent one, so
// the caller just stops.
bool LeaveOnly(Disk& disk, CSystemConfig& config, int32_t volume, unsigned keep,
               const char* doing) {
  int32_t left = WithdrawNames(config, NameScope{disk.slot, volume}, keep);
  if (left == 0) return true;
  Log(kLogFailure,
      "Volume %s: %s stopped, what else stands under its names could not all be withdrawn",
      VolumeName(disk.slot, volume).c_str(), doing);
  SendStatus(disk, left, true, volume);
  return false;
}

bool ClearVolumeNames(Disk& disk, CSystemConfig& config, int32_t volume) {
  bool found = false;
  int32_t code = WithdrawNames(config, NameScope{disk.slot, volume}, kKeepNoName, &found);
  // Nothing found means no status and a result of true. A failure is still always reported, since
  // each step sets found before it can return a code other than 0.
  if (found) SendStatus(disk, code, true, volume);
  return code == 0;
}

// Changes only the list passed in: nothing is written and no target is stopped here. The caller's
// list must be written for the marks to have an effect.
void WithholdSlotTargets(std::vector<ActiveTarget>& targets, int32_t slot) {
  const NameScope scope{slot, NameScope::kEveryVolume};
  for (ActiveTarget& target : targets) {
    if (TargetInScope(target.name, scope) || PartitionLinkInScope(target.backingStore, scope)) {
      target.state = kDeleted;
    }
  }
}

void WithholdSlotShares(std::vector<IniSection>& sections, int32_t slot) {
  const NameScope scope{slot, NameScope::kEveryVolume};
  for (IniSection& section : sections) {
    if (ShareInScope(section.name, scope)) section.state = kDeleted;
  }
}

void WithholdSlotExports(std::map<std::string, NfsExport>& exports, int32_t slot) {
  const NameScope scope{slot, NameScope::kEveryVolume};
  for (auto& item : exports) {
    if (PathAtMountPointInScope(item.first, scope)) item.second.state = kDeleted;
  }
}

// Keeps no name of any volume in the slot and sends no status, so the result is the caller's only
// sign of failure. With departed true, remaining shares do not hold back an unmount.
bool ClearSlotPublications(CSystemConfig& config, int32_t slot, bool departed) {
  // What fstab holds now, mounted or not.
  config.RefreshMounts();
  return WithdrawNamesOf(config, NameScope{slot, NameScope::kEveryVolume}, kKeepNoName, departed,
                         nullptr) == 0;
}

// Takes down every mount of the slot, then mounts again those that fstab still lists. One failure
// makes the result false, but the remaining paths are still tried.
bool RemountDeparted(CSystemConfig& config, int32_t slot) {
  const NameScope scope{slot, NameScope::kEveryVolume};
  std::vector<TableMount> departed;
  for (const TableMount& mount : ReadMountTable()) {
    if (PathAtMountPointInScope(mount.path, scope)) departed.push_back(mount);
  }
  if (departed.empty()) return true;
  bool all = true;
  std::vector<std::string> unmounted;
  for (auto it = departed.rbegin(); it != departed.rend(); ++it) {
    if (!Unmount(it->path, 1, false)) {
      Log(kLogFailure, "'%s' (%s), mounted before the disk left slot %d, cannot be unmounted",
          it->path.c_str(), it->source.c_str(), slot);
      all = false;
      continue;
    }
    Log(kLogProgress, "'%s' (%s), mounted before the disk left slot %d, unmounted",
        it->path.c_str(), it->source.c_str(), slot);
    // Inserting at the front restores the table's order. With A mounted before B, B is unmounted
    // first and then A, giving A, B, so a mount nested in A finds A in place again.
    unmounted.insert(unmounted.begin(), it->path);
  }
  config.RefreshMounts();
  std::set<std::string> again;
  for (const std::string& path : unmounted) {
    bool listed = false;
    for (const FstabEntry& entry : config.fstabEntries)
      listed = listed || SamePath(entry.mountPath, path);
    // A path without an fstab line stays unmounted, and that is not a failure. The set lets a path
    // that was mounted twice be mounted again only once.
    if (!listed || !again.insert(PathKey(path)).second) continue;
    std::string output;
    if (RunMountScript(kMountMount, path, std::string(), output) != 0) {
      Log(kLogFailure, "'%s' cannot be mounted again from the disk back in slot %d: %s",
          path.c_str(), slot, output.c_str());
      all = false;
      continue;
    }
    Log(kLogProgress, "'%s' mounted again from the disk back in slot %d", path.c_str(), slot);
  }
  config.RefreshMounts();
  return all;
}

}  // namespace nk
