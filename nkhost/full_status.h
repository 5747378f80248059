// The full status document of the module, read into records.
#ifndef NKHOST_FULL_STATUS_H
#define NKHOST_FULL_STATUS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nk {
namespace nkhost {

// Volume types as the module numbers them.
constexpr int32_t kTypeNone = 0;
constexpr int32_t kTypeSamba = 1;
constexpr int32_t kTypeIscsi = 2;
constexpr int32_t kTypeNfs = 4;

using Parameter = std::pair<std::string, std::string>;

struct StatusDisk {
  int32_t slot = 0;
  std::string device;
  std::string sizeGiB;
  int32_t minVolumes = 0;
  int32_t maxVolumes = 0;
  int32_t volumes = 0;
  // The disk's health where the module knows it ("good", "warning",
  // "failing", "unavailable"; empty when not given), and its figures.
  std::string health;
  std::string healthDetail;
};

struct StatusVolume {
  int32_t id = 0;
  int32_t slot = 0;
  std::string device;
  std::string sizeGiB;
  std::string location;
  int32_t type = kTypeNone;
  std::string allowedAddress;  // iSCSI and NFS
  std::string userName;        // Samba
  int32_t oplocks = -1;        // Samba: 1 or 0; -1 not given
};

struct FullStatus {
  int32_t nfsSupport = -1;
  int32_t oplocks = -1;
  int32_t iscsiPort = -1;
  std::vector<Parameter> tgt;
  bool hasSamba = false;  // smb.conf has a [global] section
  std::vector<Parameter> samba;
  std::vector<StatusDisk> disks;
  std::vector<StatusVolume> volumes;

  const StatusDisk* FindDisk(int32_t slot) const;
  const StatusVolume* FindVolume(int32_t slot, int32_t id) const;
};

// False when the text is not a full status document.
bool ParseFullStatus(const std::string& text, FullStatus& out);

// "none", "samba", "iscsi", "nfs" or "type N".
std::string TypeName(int32_t type);
// The type of a name above; false for an unknown name.
bool TypeFromName(const std::string& name, int32_t& type);

}  // namespace nkhost
}  // namespace nk

#endif
