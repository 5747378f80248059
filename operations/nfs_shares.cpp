#include "operations/nfs_shares.h"

#include <algorithm>
#include <map>
#include <vector>

#include "host/log.h"
#include "ipc/commands.h"
#include "operations/client_addresses.h"
#include "operations/filesystem.h"
#include "operations/module_names.h"
#include "operations/mount_points.h"
#include "operations/samba_shares.h"
#include "operations/share_owner.h"
#include "operations/slot_leftovers.h"
#include "operations/status_reporter.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

constexpr int32_t kFstabNotWritten = -9;
constexpr int32_t kUnmounting = -17;
constexpr int32_t kNotExported = -19;
constexpr int32_t kNotWithdrawn = -20;
constexpr int kUnmountAttempts = 10;

// What the server lists for the export after a rewrite, compared with the
// clients the request meant it to have (none for a withdrawal): empty when
// they agree, otherwise what differs. A success is never reported while a
// grant the request meant to remove is still in force.
std::string ExportMismatch(CSystemConfig& config, const std::string& path,
                           const std::vector<std::string>& wanted) {
  std::map<std::string, NfsExport> listed;
  if (!config.GetNfsExports(listed)) return "the server's exports could not be listed";
  auto found = listed.find(path);
  if (found == listed.end()) {
    return wanted.empty() ? "" : "the server does not list the export";
  }
  for (const NfsClient& client : found->second.clients) {
    bool meant = false;
    for (const std::string& host : wanted) meant = meant || SameNfsClient(host, client.host);
    if (!meant) return "the server still exports it to " + client.host;
  }
  for (const std::string& host : wanted) {
    bool shown = false;
    for (const NfsClient& client : found->second.clients) {
      shown = shown || SameNfsClient(host, client.host);
    }
    if (!shown) {
      return "the server does not export it to " + host +
             " (a host name must resolve on the server)";
    }
  }
  return std::string();
}

}  // namespace

std::string NfsClientOptions(const CSystemConfig& config) {
  // all_squash maps every client user to the anonymous ids, so files written over NFS belong to
  // the configured owner; uid 1000 and gid 100 end the text with "anonuid=1000,anongid=100".
  return "rw,all_squash,nohide,insecure,no_subtree_check,async,anonuid=" +
         std::to_string(config.ownerUid) + ",anongid=" + std::to_string(config.ownerGid);
}

bool AcceptNfsAddress(Disk& disk, const char* address, int32_t volume) {
  if (address == nullptr || *address == '\0') {
    SendStatus(disk, kNotExported, true, volume);
    Log(kLogFailure, "Failed to configure NFS share because ip address is not provided");
    return false;
  }
  // Each client becomes text of an export line: a piece that could carry
  // options or another line is refused before anything is written.
  for (const std::string& host : SplitClientHosts(address)) {
    std::string fault = NfsClientFault(host);
    if (fault.empty()) continue;
    SendStatus(disk, kNotExported, true, volume);
    Log(kLogFailure, "Failed to configure NFS share: client '%s' refused, %s",
        PrintableText(host).c_str(), fault.c_str());
    return false;
  }
  return true;
}

bool ConfigureNfsShare(Disk& disk, CSystemConfig& config, const char* address, int32_t volume) {
  if (!AcceptNfsAddress(disk, address, volume)) return false;
  std::vector<std::string> hosts = SplitClientHosts(address);

  auto found = disk.volumes.find(volume);
  if (found == disk.volumes.end()) {
    SendStatus(disk, kNotExported, true, volume);
    Log(kLogFailure, "Failed to configure NFS share because partition %d not found", volume);
    return false;
  }
  const Volume& share = found->second;
  std::string volumeMountPath = VolumeMountPath(disk.slot, volume);
  std::string exportDirectory = NfsDirectory(disk.slot, volume);
  Log(kLogProgress, "[rich] Disk (%d %s), part (%d, %s), '%s', '%s', '%s', '%s'", disk.slot,
      disk.device.c_str(), volume, share.device.c_str(), share.fsType.c_str(), share.label.c_str(),
      share.location.c_str(), share.mountPath.c_str());

  if (!IsMountPoint(volumeMountPath)) {
    Log(kLogFailure, "error creating nfs share for %s - partition not mounted",
        share.device.c_str());
    SendStatus(disk, kNotExported, true, volume);
    return false;
  }

  // The export is all the volume is published as: a share of it and a
  // target of it go (stale ones too).
  if (!LeaveOnly(disk, config, volume, kKeepVolumeMount | kKeepExport,
                 "publishing it as an NFS export"))
    return false;

  int32_t code = 0;
  bool mounted = MountEntry(disk, volumeMountPath, exportDirectory, "none", kBindMountOptions,
                            config, volume, code, true);
  if (code != 0) {
    SendStatus(disk, code, true, volume);
    return mounted;
  }
  // Clients write as the owner (all_squash): the directory is given on every
  // publication, whether the bind mount was made now or found in place.
  if (!EnsureShareOwner(exportDirectory, config)) {
    Log(kLogFailure, "NFS share '%s' not configured: its directory could not be given to %s",
        exportDirectory.c_str(), config.ownerName.c_str());
    SendStatus(disk, kNotExported, true, volume);
    return false;
  }

  std::map<std::string, NfsExport> exports = config.nfsExports;
  bool hadExports = !config.nfsExports.empty();
  auto existing = exports.find(exportDirectory);
  if (existing != exports.end()) {
    for (NfsClient& client : existing->second.clients) client.state = kStale;
  }
  std::string options = NfsClientOptions(config);
  for (const std::string& host : hosts) {
    NfsClient client;
    client.host = host;
    client.options = options;
    client.state = kNew;
    CSystemConfig::AddOrMarkClient(exports[exportDirectory].clients, client);
  }

  if (!config.WriteExports(exports)) {
    Log(kLogFailure, "Error updating exports file when adding nfs share");
    SendStatus(disk, kNotExported, true, volume);
    return mounted;
  }
  if (!hadExports) config.StartNfsServer();
  std::string mismatch = ExportMismatch(config, exportDirectory, hosts);
  if (!mismatch.empty()) {
    Log(kLogFailure, "NFS share '%s' is not exported as requested: %s", exportDirectory.c_str(),
        mismatch.c_str());
    SendStatus(disk, kNotExported, true, volume);
    return mounted;
  }
  Log(kLogProgress, "NFS share '%s' added successfully", exportDirectory.c_str());
  SendStatus(disk, 0, true, volume);
  return true;
}

bool RemoveNfsShare(Disk& disk, CSystemConfig& config, int32_t volume) {
  auto found = disk.volumes.find(volume);
  if (found == disk.volumes.end()) {
    Log(kLogFailure, "partition '%d' not found", volume);
    SendStatus(disk, kNotWithdrawn, true, volume);
    return false;
  }
  const Volume& share = found->second;
  const NameScope scope{disk.slot, volume};
  std::string volumeMountPath = VolumeMountPath(disk.slot, volume);

  std::map<std::string, NfsExport> exports = config.nfsExports;
  auto exported = exports.find(share.location);
  if (exported == exports.end()) {
    Log(kLogFailure, "nfs share not found");
    SendStatus(disk, kNotWithdrawn, true, volume);
    return false;
  }

  // The unmounts would leave a Samba share that points into the volume (or
  // its export directory) on an empty mount point: nothing is withdrawn
  // while one does, nor while smb.conf is not known.
  if (!config.sambaRead) {
    Log(kLogFailure, "nfs share '%s' not removed: smb.conf could not be read",
        share.location.c_str());
    SendStatus(disk, kNotWithdrawn, true, volume);
    return false;
  }
  // The module's own share of the volume is withdrawn with it.
  std::vector<IniSection> sections = config.sambaSections;
  for (IniSection& section : sections) {
    if (ShareInScope(section.name, scope)) section.state = kDeleted;
  }
  std::vector<std::string> shares = OtherSharesWithin(sections, "", volumeMountPath);
  for (const std::string& name : OtherSharesWithin(sections, "", share.mountPath)) {
    if (std::find(shares.begin(), shares.end(), name) == shares.end()) shares.push_back(name);
  }
  if (!shares.empty()) {
    std::string names;
    for (const std::string& name : shares) names += (names.empty() ? "" : ", ") + name;
    Log(kLogFailure,
        "nfs share '%s' not removed and '%s' left mounted: also shared by samba share(s) %s",
        share.location.c_str(), volumeMountPath.c_str(), names.c_str());
    SendStatus(disk, kNotWithdrawn, true, volume);
    return false;
  }

  // Whatever else stands under the volume's names goes first: a share of it,
  // a target of it.
  if (!LeaveOnly(disk, config, volume, kKeepVolumeMount | kKeepExport,
                 "withdrawing its NFS export"))
    return false;

  // The server exports the path: every line of it goes. So does every line
  // of both mount points, mounted or not.
  exports = config.nfsExports;
  exported = exports.find(share.location);
  if (exported != exports.end()) exported->second.state = kDeleted;
  std::vector<Mount> mounts = config.mounts;
  for (Mount& mount : mounts) {
    if (mount.mountPath == share.mountPath || mount.mountPath == volumeMountPath) {
      mount.state = kDeleted;
    }
  }
  std::vector<std::string> lines = FstabLinesAt(config, share.mountPath);
  for (const std::string& line : FstabLinesAt(config, volumeMountPath)) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  if (!config.WriteExports(exports)) {
    Log(kLogFailure, "Error updating exports file when deleting nfs share");
    SendStatus(disk, kNotWithdrawn, true, volume);
    return false;
  }
  std::string mismatch = ExportMismatch(config, share.location, {});
  if (!mismatch.empty()) {
    Log(kLogFailure, "nfs share '%s' is still exported: %s", share.location.c_str(),
        mismatch.c_str());
    SendStatus(disk, kNotWithdrawn, true, volume);
    return false;
  }
  if (!config.WriteFstab(mounts, lines)) {
    SendStatus(disk, kFstabNotWritten, true, volume);
    return false;
  }
  // Whatever the unmounts do, the model no longer holds the dropped lines.
  config.RefreshMounts();

  SendStatus(disk, kUnmounting, false, volume);
  if (!Unmount(share.mountPath, kUnmountAttempts, false) ||
      !Unmount(volumeMountPath, kUnmountAttempts, false)) {
    SendStatus(disk, kUnmounting, true, volume);
    return false;
  }
  Log(kLogProgress, "nfs share '%s' removed successfully", share.mountPath.c_str());
  RemoveEmptyDirectory(share.mountPath);
  RemoveEmptyDirectory(volumeMountPath);
  SendStatus(disk, 0, true, volume);
  return true;
}

}  // namespace nk
