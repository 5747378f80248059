/*
 * Publishes volumes as iSCSI targets by rewriting the tgt configuration and then having tgt-admin
 * apply it. Adding, modifying and deleting follow one path: LeaveOnly first withdraws whatever
 * else serves the volume, a copy of config.targets is edited, WriteTargetConfig saves it, and
 * tgt-admin brings the daemon in line. Adding and modifying also pass the write guard before
 * saving, and ask the daemon afterwards through ServedFault what it really serves. Adding hands
 * over to modifying when the volume already has a target. Success is sent as status 0.
 */
#include "operations/iscsi_targets.h"

#include <vector>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "operations/client_addresses.h"
#include "operations/module_names.h"
#include "operations/partitioning.h"
#include "operations/slot_leftovers.h"
#include "operations/status_reporter.h"
#include "operations/volume_exposure.h"
#include "operations/volume_names.h"
#include "operations/write_guard.h"

namespace nk {
namespace {

// kInProgress alone is sent with false as SendStatus's third argument, since another status
// follows it; the others go out with true, just before a return.
constexpr int32_t kInProgress = -6;
constexpr int32_t kStateChangeFailed = -12;
constexpr int32_t kNotCreated = -13;
constexpr int32_t kNotDeleted = -14;
constexpr int32_t kConfigNotWritten = -15;

// The initiator address becomes the target's access line: one that could
// carry another line or more words is refused before anything is written.
bool InitiatorAccepted(const Disk& disk, const std::string& address, int32_t volume) {
  std::string fault = InitiatorFault(address);
  if (fault.empty()) return true;
  Log(kLogFailure, "Failed to configure iscsi target: initiator address '%s' refused, %s",
      PrintableText(address).c_str(), fault.c_str());
  SendStatus(disk, kNotCreated, true, volume);
  return false;
}

// Empty when the daemon lists the target (by its id, or by its name for a
// new one) with a backing store that leads to the partition the volume's
// slot link names now; otherwise what differs. tgt-admin's exit code alone
// does not tell that initiators reach the volume.
std::string ServedFault(CSystemConfig& config, const Disk& disk, int32_t volume,
                        const std::string& id, const std::string& name) {
  // Asks for a new listing instead of reading config.targets, so the answer reflects what is
  // served after tgt-admin ran.
  std::vector<ActiveTarget> listed;
  if (!config.GetTargets(listed)) return "the daemon's targets could not be listed";
  for (const ActiveTarget& target : listed) {
    // A new target's id is not known to the caller, so an empty id switches the match to the name.
    if (id.empty() ? target.name != name : target.id != id) continue;
    std::string partition = ResolveSystemPath(PartitionLink(disk.slot, volume));
    std::string store = ResolveSystemPath(target.backingStore);
    // An empty partition is a fault by itself; without that test two paths that both resolve to
    // nothing would compare equal and pass.
    if (partition.empty() || store != partition) {
      return "the daemon serves " +
             (target.backingStore.empty() ? "no backing store" : target.backingStore) + ", not " +
             PartitionLink(disk.slot, volume);
    }
    return std::string();
  }
  return "the daemon does not list it";
}

}  // namespace

std::string BuildIqn(const Disk& disk, const CSystemConfig& config, int32_t volume) {
  // Slot 3, volume 2 and no serial number give iqn.vozizoduvivod:disk3.vol2.er. The name must come
  // out the same on each call, because adding and modifying recognise an existing target by it.
  return "iqn.vozizoduvivod:disk" + std::to_string(disk.slot) + ".vol" + std::to_string(volume) +
         "." + (config.serialNumber.empty() ? std::string("er") : config.serialNumber);
}

bool AddIscsiTarget(Disk& disk, CSystemConfig& config, const char* address, int32_t volume) {
  std::string initiator = address != nullptr ? address : "";
  auto found = disk.volumes.find(volume);
  if (found == disk.volumes.end()) {
    Log(kLogSerious, "Invalid volume id %d selected for disk '%s'", volume, disk.device.c_str());
    SendStatus(disk, kNotCreated, true, volume);
    return false;
  }
  if (!InitiatorAccepted(disk, initiator, volume)) return false;
  const Volume& published = found->second;

  std::string iqn = BuildIqn(disk, config, volume);
  std::vector<ActiveTarget> targets = config.targets;
  for (const ActiveTarget& target : targets) {
    std::string resolved = ResolveSystemPath(target.backingStore);
    // Either sign means the volume has a target already: the name, or a backing store leading to
    // the same device. An empty resolved path is left out so that it cannot match a volume whose
    // device is empty.
    if (target.name == iqn || (!resolved.empty() && resolved == published.device)) {
      return ModifyIscsiTarget(disk, config, address, volume);
    }
  }

  // The target is all the volume is published as: its share, its export,
  // their mounts and lines go (stale ones too) before the volume may become
  // a LUN.
  if (!LeaveOnly(disk, config, volume, kKeepTarget, "publishing it as an iSCSI target"))
    return false;
  if (!IscsiPublishAllowed(disk, config, volume)) return false;

  ActiveTarget target;
  // This is not the daemon's id for the target, so the ServedFault call further down passes an
  // empty id and looks for the name.
  target.id = "NEWID";
  target.name = iqn;
  target.status = "UNKNOWN";
  target.backingStore = PartitionLink(disk.slot, volume);
  target.acl = initiator;
  target.state = kNew;
  if (!MayWritePartition(disk, volume, target.backingStore, programs::kTgtAdmin)) {
    SendStatus(disk, kNotCreated, true, volume);
    return false;
  }
  targets.push_back(target);
  // The guard and this save both come before RemoveFilesystem: a refusal or a failed write returns
  // before the filesystem is removed.
  if (!config.WriteTargetConfig(targets, false, false)) {
    Log(kLogFailure, "Error saving target settings to configuration file");
    SendStatus(disk, kConfigNotWritten, true, volume);
    return false;
  }

  SendStatus(disk, kInProgress, false, volume);
  RemoveFilesystem(disk, volume);

  int32_t status = -1;
  std::string output;
  if (!RunTgtAdmin(kTgtExecute, std::string(), status, output)) {
    SendStatus(disk, kNotCreated, true, volume);
    return false;
  }
  if (status != 0) {
    Log(kLogFailure, "tgt-admin error '%d' while adding iscsi target - %s", status, output.c_str());
    SendStatus(disk, kNotCreated, true, volume);
    return false;
  }
  std::string fault = ServedFault(config, disk, volume, std::string(), iqn);
  if (!fault.empty()) {
    Log(kLogFailure, "iscsi target '%s' is not served as requested: %s", iqn.c_str(),
        fault.c_str());
    SendStatus(disk, kNotCreated, true, volume);
    return false;
  }
  Log(kLogProgress, "iscsi target created successfully");
  SendStatus(disk, 0, true, volume);
  return true;
}

bool ModifyIscsiTarget(Disk& disk, CSystemConfig& config, const char* address, int32_t volume) {
  std::string initiator = address != nullptr ? address : "";
  if (!InitiatorAccepted(disk, initiator, volume)) return false;
  if (!LeaveOnly(disk, config, volume, kKeepTarget, "changing its iSCSI target")) return false;

  auto found = disk.volumes.find(volume);
  std::string iqn = BuildIqn(disk, config, volume);
  std::vector<ActiveTarget> targets = config.targets;
  std::string id;
  std::string store;
  bool targetFound = false;
  for (ActiveTarget& target : targets) {
    std::string resolved = ResolveSystemPath(target.backingStore);
    if (target.name == iqn) {
      id = target.id;
      targetFound = true;
      // A stored path that no longer exists is replaced by the volume's partition link; one that
      // exists is kept as configured.
      if (!SystemPathExists(target.backingStore)) {
        target.backingStore = PartitionLink(disk.slot, volume);
      }
    }
    // resolved was taken before the replacement above, so this compares where the configured path
    // led. It recognises a target of another name that serves the same device.
    if (found != disk.volumes.end() && !resolved.empty() && found->second.device == resolved) {
      id = target.id;
      targetFound = true;
    }
    if (targetFound) {
      // The host asked for this initiator, however the target was recognised.
      target.acl = initiator;
      store = target.backingStore;
      break;
    }
  }
  if (!targetFound) {
    Log(kLogFailure, "selected target does not exist");
    SendStatus(disk, kConfigNotWritten, true, volume);
    return false;
  }
  // The update opens the backing store again, on whatever it leads to now.
  if (!MayWritePartition(disk, volume, store, programs::kTgtAdmin)) {
    SendStatus(disk, kConfigNotWritten, true, volume);
    return false;
  }
  if (!config.WriteTargetConfig(targets, false, false)) {
    Log(kLogFailure, "error saving target settings to the configuration file");
    SendStatus(disk, kConfigNotWritten, true, volume);
    return false;
  }

  struct Step {
    int op;
    const char* failure;
  };
  // Order matters: the target goes offline before the update and becomes ready after it. Each step
  // runs only when the one before it ended with status 0. A failure text must take the status
  // first and then the output, as the Log call below passes them.
  const Step steps[] = {
      {kTgtOffline, "tgt-admin error %d while changing target state to offline '%s'"},
      {kTgtUpdate, "tgt-admin error %d while updating target '%s'"},
      {kTgtReady, "tgt-admin error %d while changing target state to ready '%s'"},
  };
  std::string tid = "tid=" + id;
  for (const Step& step : steps) {
    int32_t status = -1;
    std::string output;
    // Two failures are told apart: a tgt-admin that could not be run reports kConfigNotWritten,
    // one that ran and returned non-zero reports kStateChangeFailed.
    if (!RunTgtAdmin(step.op, tid, status, output)) {
      SendStatus(disk, kConfigNotWritten, true, volume);
      return false;
    }
    if (status != 0) {
      Log(kLogFailure, step.failure, status, output.c_str());
      SendStatus(disk, kStateChangeFailed, true, volume);
      return false;
    }
  }
  // Here the id is known, so the target is found even when its name is not the volume's IQN.
  std::string fault = ServedFault(config, disk, volume, id, std::string());
  if (!fault.empty()) {
    Log(kLogFailure, "iscsi target '%s' is not served as requested: %s", tid.c_str(),
        fault.c_str());
    SendStatus(disk, kStateChangeFailed, true, volume);
    return false;
  }
  Log(kLogProgress, "iscsi target modified successfully");
  SendStatus(disk, 0, true, volume);
  return true;
}

bool DeleteIscsiTarget(Disk& disk, CSystemConfig& config, int32_t volume) {
  // Whatever else stands under the volume's names goes first: a share, an
  // export, their mounts and lines.
  const NameScope scope{disk.slot, volume};
  if (!LeaveOnly(disk, config, volume, kKeepTarget, "withdrawing its iSCSI target")) return false;
  // The target backed by the partition, and every target under the volume's
  // names: named for it or backed by its partition link, served or only
  // configured.
  auto found = disk.volumes.find(volume);
  // The disk may not have the volume any more; its targets are then recognised by name or
  // partition link alone.
  std::vector<ActiveTarget> targets = config.targets;
  bool backed = false;
  for (ActiveTarget& target : targets) {
    std::string resolved = ResolveSystemPath(target.backingStore);
    // backed lets this test mark just the first target on the volume's device; a later one there
    // is still marked when its name or link is in scope.
    if (!backed && found != disk.volumes.end() && !resolved.empty() &&
        resolved == found->second.device) {
      target.state = kDeleted;
      backed = true;
    } else if (TargetInScope(target.name, scope) ||
               PartitionLinkInScope(target.backingStore, scope)) {
      target.state = kDeleted;
    }
  }
  std::vector<std::string> unserved = ConfiguredTargetsNotServed(config, scope);
  if (!config.WriteTargetConfig(targets, false, false, unserved)) {
    Log(kLogFailure, "Error saving target settings to configuration file");
    SendStatus(disk, kConfigNotWritten, true, volume);
    return false;
  }
  int32_t status = -1;
  std::string output;
  // targets still holds the entries marked deleted, so a size of 1 can be the very target being
  // removed, and the update is then asked for all targets. Two targets, or none, take the execute
  // path.
  bool ran = targets.size() == 1 ? RunTgtAdmin(kTgtUpdate, programs::kAllTargets, status, output)
                                 : RunTgtAdmin(kTgtExecute, std::string(), status, output);
  if (!ran) {
    SendStatus(disk, kNotDeleted, true, volume);
    return false;
  }
  if (status != 0) {
    Log(kLogFailure, "tgt-admin error '%d'  while deleting iscsi target - %s ", status,
        output.c_str());
    SendStatus(disk, kNotDeleted, true, volume);
    return false;
  }
  Log(kLogProgress, "device %s : iscsi target deleted successfully", disk.device.c_str());
  SendStatus(disk, 0, true, volume);
  return true;
}

}  // namespace nk
