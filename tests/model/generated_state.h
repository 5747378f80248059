// A server's state as administrators and earlier module runs leave it,
// generated from a seed: slot disks and their partitions, the mount table,
// and /etc/fstab, /etc/samba/smb.conf, /etc/exports and the tgt targets
// configuration in the forms their tools accept.
#ifndef NK_TESTS_MODEL_GENERATED_STATE_H
#define NK_TESTS_MODEL_GENERATED_STATE_H

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/simulated_system.h"

namespace nk {
namespace testing {

enum ModelType : int { kModelNone = 0, kModelSamba = 1, kModelIscsi = 2, kModelNfs = 4 };

// How one volume is published: its type and, for NFS, the client hosts or,
// for iSCSI, the initiator addresses.
struct Publication {
  int type = kModelNone;
  std::set<std::string> clients;
  bool operator==(const Publication& other) const {
    return type == other.type && clients == other.clients;
  }
  bool operator!=(const Publication& other) const { return !(*this == other); }
};
std::string Describe(const Publication& publication);

using VolumeKey = std::pair<int, int>;  // slot, volume

struct GeneratedDisk {
  int slot = 0;
  std::string name;
  uint64_t bytes = 0;
  std::vector<bool> formatted;  // per partition
};

struct GeneratedServer {
  std::vector<GeneratedDisk> disks;
  std::vector<SimMount> mounts;
  std::string fstab, smbConf, exports, targets;
  std::map<VolumeKey, Publication> volumes;
  // The volumes a site share of smb.conf uses (its path is the volume's
  // mount point or export directory).
  std::set<VolumeKey> siteShared;
};

// The serial number the server's other module keeps (tavrin.xml).
constexpr const char kSerial[] = "ABC123";
// The owner's NFS client options, as the module writes them.
constexpr const char kModuleNfsOptions[] =
    "rw,all_squash,nohide,insecure,no_subtree_check,async,anonuid=1000,anongid=1000";

using Random = std::mt19937;
// A number in [0, n).
size_t Pick(Random& random, size_t n);
bool Chance(Random& random, int percent);

GeneratedServer GenerateServer(Random& random);

// Client hosts in every form exportfs accepts, and initiator addresses.
std::string RandomNfsClient(Random& random);
// Whether the module publishes to a client RandomNfsClient gives.
bool NfsClientAccepted(const std::string& client);
std::string RandomInitiator(Random& random);
// The host names a generated file may name, for a resolver of its own.
std::vector<std::string> GeneratedHostNames();

}  // namespace testing
}  // namespace nk

#endif
