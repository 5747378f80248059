// Which names on the system are the module's, and for which slot and volume.
// For volume V of the disk in slot S they are the mount point /mnt/zorv/S.V
// (also the filesystem label), the export directory /nfsS.V, the Samba share
// [diskS.V] in any case, the iSCSI targets iqn.vozizoduvivod:diskS.volV.*
// (whatever serial number follows) and the partition link
// /dev/disk/by-slot/S-partV; volume_names.h builds them. Everything under
// these names is the module's to account for, whoever wrote it: every join,
// check and withdrawal asks here.
#ifndef NK_OPERATIONS_MODULE_NAMES_H
#define NK_OPERATIONS_MODULE_NAMES_H

#include <cstdint>
#include <string>

namespace nk {

// The slot and volume a name was made for.
struct NamedVolume {
  int32_t slot = -1;
  int32_t volume = -1;
};

// Each reads one kind of name and is false for any other text. The numbers
// are decimal, without a sign; leading zeros do not count ("/nfs03.1" is a
// name of volume 3.1, as the scripts read it too).

// "/mnt/zorv/S.V", trailing slashes aside.
bool ReadVolumeMountPath(const std::string& path, NamedVolume& name);
// "/nfsS.V", trailing slashes aside.
bool ReadNfsDirectory(const std::string& path, NamedVolume& name);
// Either of the two mount points.
bool ReadModuleMountPoint(const std::string& path, NamedVolume& name);
// One of the module's mount points or a path below one (a mount nested in a
// volume); mountPoint, when given, receives that mount point.
bool ReadPathAtModuleMountPoint(const std::string& path, NamedVolume& name,
                                std::string* mountPoint = nullptr);
// "diskS.V" in any case (smb.conf's names are not case-sensitive).
bool ReadShareName(const std::string& section, NamedVolume& name);
// "iqn.vozizoduvivod:diskS.volV" and anything after it.
bool ReadTargetName(const std::string& iqn, NamedVolume& name);
// "/dev/disk/by-slot/S-partV".
bool ReadPartitionLink(const std::string& path, NamedVolume& name);

// The volumes a question or a withdrawal is about: one volume of a slot, or
// every volume of it.
struct NameScope {
  static constexpr int32_t kEveryVolume = 0;
  int32_t slot = -1;
  int32_t volume = kEveryVolume;

  bool Covers(const NamedVolume& name) const {
    return name.slot == slot && (volume == kEveryVolume || name.volume == volume);
  }
};

// True when the text is a name of that kind made for a volume in scope.
bool MountPointInScope(const std::string& path, const NameScope& scope);
bool PathAtMountPointInScope(const std::string& path, const NameScope& scope);
bool NfsDirectoryInScope(const std::string& path, const NameScope& scope);
bool ShareInScope(const std::string& section, const NameScope& scope);
bool TargetInScope(const std::string& iqn, const NameScope& scope);
bool PartitionLinkInScope(const std::string& path, const NameScope& scope);

}  // namespace nk

#endif
