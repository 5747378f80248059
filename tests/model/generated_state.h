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
  std::string serial;
};

// A slot disk the system itself uses: a filesystem mounted by hand at /srv,
// or active swap. Its partitions are given as they stand.
struct SystemDisk {
  int slot = 0;
  std::string name, serial;
  std::vector<SimPartition> partitions;
  std::string use;  // what uses it, for messages
};

struct GeneratedServer {
  std::vector<GeneratedDisk> disks;
  std::vector<SimMount> mounts;
  std::string fstab, smbConf, exports, targets;
  std::map<VolumeKey, Publication> volumes;
  // The volumes a site share of smb.conf uses (its path is the volume's
  // mount point or export directory).
  std::set<VolumeKey> siteShared;

  // A server with a life behind it (lifecycle cases only):
  std::vector<SystemDisk> systemDisks;
  std::vector<std::string> swaps;  // active swap areas
  // Names with entries from an earlier life of the slot: an export with its
  // bind line of a volume that is not mounted, sections and exports of
  // volumes the disk no longer has, targets named for another server.
  std::set<VolumeKey> stale;
  // Volumes whose module lines in fstab end with a carriage return.
  std::set<VolumeKey> crlf;
  // Directories of the root filesystem an earlier life left (mount points
  // and export directories of the stale entries).
  std::vector<std::string> directories;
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

// lifecycle: also system disks, stale entries under the module's names and
// CRLF fstab lines (the draws of the other cases stay as they were).
GeneratedServer GenerateServer(Random& random, bool lifecycle = false);
// A disk of another server or a new one, for a slot: a serial of its own and
// partitions with filesystems of its own (or none).
SimDisk RandomForeignDisk(Random& random, int& counter);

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
