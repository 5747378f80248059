// Joins a disk's volumes with the Samba shares, NFS exports and iSCSI targets
// that publish them.
#ifndef NK_OPERATIONS_VOLUME_JOINS_H
#define NK_OPERATIONS_VOLUME_JOINS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "operations/disk.h"
#include "sysconfig/system_config.h"

namespace nk {

// The joins of every disk of one refresh against one system model. The
// model's mounts, shares, exports and targets are indexed once, on the first
// join that needs them, so that each disk's joins cost its own volumes and
// not the size of the model. The index holds on to the model: it stays valid
// while nothing but the repairs of MatchIscsiTargets changes the model.
class CVolumeJoins {
 public:
  explicit CVolumeJoins(const CSystemConfig& config) : config_(config) {}
  CVolumeJoins(const CVolumeJoins&) = delete;
  CVolumeJoins& operator=(const CVolumeJoins&) = delete;

  // A share belongs to a volume when its path is the mount point of the
  // volume's device, and the module's own share [diskS.V] belongs to volume
  // S.V wherever its path leads (smb.conf serves it all the same). The
  // module's own share wins; without it, the last such share in file order.
  void MatchSambaShares(Disk& disk);

  // An export belongs to a volume when its path is the mount point of the
  // volume's device, and the module's own export /nfsS.V belongs to volume
  // S.V whatever is mounted there (the server exports it all the same). The
  // module's own export wins; without it, the first one in path order.
  void MatchNfsExports(Disk& disk);

  // A target belongs to a volume when its backing store resolves to the
  // volume's device, or when its name was made for the volume; a target of
  // the second kind lost its backing store and gets the volume's partition
  // link back (the targets configuration is then rewritten and applied).
  // config is the model the joins were made for, which the repairs change.
  void MatchIscsiTargets(Disk& disk, CSystemConfig& config);

 private:
  // What a volume's device is published as, by the device's path key.
  struct SambaJoin {
    const Mount* mount = nullptr;
    const IniSection* section = nullptr;
    size_t sectionIndex = 0;
  };
  struct NfsJoin {
    const Mount* mount = nullptr;
    const std::string* path = nullptr;
    const NfsExport* exported = nullptr;
  };
  struct TargetEntry {
    std::string store;  // the backing store resolved below
    std::string key;    // path key of the resolved store; empty: unresolved
    bool resolved = false;
    bool named = false;  // the name is one made for a slot and a volume
    int32_t nameSlot = 0;
    int32_t nameVolume = 0;
  };

  void IndexMounts();
  void IndexShares();
  void IndexExports();
  void IndexTargets();
  void ResolveTarget(TargetEntry& entry, size_t index);

  const CSystemConfig& config_;
  bool mountsIndexed_ = false, sharesIndexed_ = false, exportsIndexed_ = false;
  bool targetsIndexed_ = false;
  // Mounts not Deleted by mount-point key, in model order.
  std::unordered_map<std::string, std::vector<const Mount*>> mountsByPath_;
  std::unordered_map<std::string, std::vector<SambaJoin>> shares_;
  // The exports of each device key, in path order.
  std::unordered_map<std::string, std::vector<NfsJoin>> exports_;
  // The module's own shares and exports by the volume they were named for
  // (slot and volume in one key): the last share in file order, the first
  // export in path order.
  std::unordered_map<uint64_t, const IniSection*> ownShares_;
  std::unordered_map<uint64_t, NfsJoin> ownExports_;
  std::vector<TargetEntry> targets_;
  // Target indexes by the key of their resolved backing store, and by the
  // slot their name was made for, each in model order.
  std::unordered_map<std::string, std::vector<size_t>> targetsByStore_;
  std::unordered_map<int32_t, std::vector<size_t>> targetsBySlot_;
  // Every backing store resolved so far (a store is resolved once).
  std::unordered_map<std::string, std::string> resolvedStores_;
};

// The joins of one disk on their own (the model is indexed for this call).
void MatchSambaShares(Disk& disk, const CSystemConfig& config);
void MatchNfsExports(Disk& disk, const CSystemConfig& config);
void MatchIscsiTargets(Disk& disk, CSystemConfig& config);

}  // namespace nk

#endif
