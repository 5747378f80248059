// A storage server simulated for the tests: slot disks and their partitions,
// the kernel's mount table, the NFS server's export table and the tgt
// daemon's targets. The module's programs (lsblk, parted, mkfs.ext4, blkid,
// dumpe2fs, e2fsck, smartctl,
// exportfs, tgt-admin, service, ...) and the tools the helper scripts call
// (mount, umount, mountpoint, findmnt, wipefs, ...) are answered from this one
// state, so that what a program does is what the next one sees:
//
//   - parted and mkfs.ext4 change the disks that lsblk and blkid describe;
//   - mount and umount change the mount table, which is written to
//     ROOT/proc/mounts, where the module reads it;
//   - exportfs -ra reads ROOT/etc/exports into the export table (and
//     ROOT/var/lib/nfs/etab), exportfs -v lists it;
//   - tgt-admin --execute/--update/... apply ROOT/etc/tgt/targets.conf to the
//     daemon, tgt-admin -s lists it;
//   - chattr +i and -i mark and unmark a directory immutable (the real
//     directory under the root is left as it is).
//
// Every path a program names lies under the root (ROOT + path), the way the
// helper scripts pass them. Not thread-safe: callers serialise.
#ifndef NK_TESTS_SUPPORT_SIMULATED_SYSTEM_H
#define NK_TESTS_SUPPORT_SIMULATED_SYSTEM_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace nk {
namespace testing {

struct SimPartition {
  bool filesystem = false;  // ext4
  std::string label;
  std::string uuid;
};

struct SimDisk {
  int slot = 0;
  std::string name;  // sdb
  uint64_t bytes = 0;
  std::vector<SimPartition> partitions;
};

struct SimMount {
  std::string device;
  std::string path;  // as the system sees it (not escaped)
  std::string type;
  std::string options;
};

// One client of the kernel's export table.
struct SimExport {
  std::string path;
  std::string host;  // as written in /etc/exports ("*" for the world)
  std::string options;
};

struct SimTarget {
  int tid = 0;
  std::string name;
  std::string store;              // backing store, empty for none
  std::vector<std::string> acls;  // initiator addresses; empty: ALL
  std::string state = "ready";
};

// What a program prints and how it ends. passThrough: run the real program
// of that name instead (validators the scripts call).
struct SimAnswer {
  std::string out;
  std::string err;
  int code = 0;
  bool passThrough = false;
};

// The user that owns the storage on the simulated server.
constexpr const char kSimOwner[] = "admin";
constexpr uint32_t kSimOwnerId = 1000;

class CSimulatedSystem {
 public:
  // root: the directory that stands for "/" (created if needed).
  explicit CSimulatedSystem(const std::string& root);

  const std::string& root() const { return root_; }
  std::string Local(const std::string& absolute) const { return root_ + absolute; }

  // The operating system on the whole disk /dev/vdz.
  void AddOsDisk();
  // A slot disk with its /dev node and /dev/disk/by-slot link.
  void AddDisk(int slot, const std::string& name, uint64_t bytes);
  // A partition at the end of the disk; formatted: ext4 labelled with the
  // volume's mount path.
  void AddPartition(int slot, bool formatted);
  // Mounts as the system had them before the module started.
  void AddMount(const SimMount& mount);
  // exportfs -ra and tgt-admin --execute as the boot does them.
  std::string LoadExports();
  std::string LoadTargets();

  const std::vector<SimDisk>& disks() const { return disks_; }
  const std::vector<SimMount>& mounts() const { return mounts_; }
  const std::vector<SimExport>& exportTable() const { return exports_; }
  const std::vector<SimTarget>& targets() const { return targets_; }
  // The directories chattr +i made immutable (as the system sees them).
  const std::set<std::string>& immutable() const { return immutable_; }
  // /dev/sdb2 for slot 3 volume 2; empty when there is no such partition.
  std::string PartitionDevice(int slot, int volume) const;
  // The partition behind a device path or a link under the root (resolved).
  std::string ResolveDevice(const std::string& absolute) const;

  // One program run (argv[0] is the program's name).
  SimAnswer Run(const std::vector<std::string>& argv);

  void WriteFile(const std::string& absolute, const std::string& content);
  std::string ReadFile(const std::string& absolute) const;

 private:
  SimDisk* DiskOf(const std::string& device, size_t* partition);
  SimPartition* PartitionOf(const std::string& device);
  std::string DeviceOfSource(const std::string& source) const;
  bool Mounted(const std::string& path) const;
  bool DeviceMounted(const std::string& device) const;
  void WriteMountTable();
  void Link(const std::string& absolute, const std::string& target);
  void BlockNode(const std::string& absolute);
  std::string System(const std::string& local) const;  // strips the root

  SimAnswer Lsblk(const std::vector<std::string>& argv);
  SimAnswer Blkid(const std::vector<std::string>& argv);
  SimAnswer Check(const std::vector<std::string>& argv);
  SimAnswer Parted(const std::vector<std::string>& argv);
  SimAnswer Mkfs(const std::vector<std::string>& argv);
  SimAnswer Wipefs(const std::vector<std::string>& argv);
  SimAnswer Mount(const std::vector<std::string>& argv);
  SimAnswer Umount(const std::vector<std::string>& argv);
  SimAnswer Findmnt(const std::vector<std::string>& argv);
  SimAnswer Exportfs(const std::vector<std::string>& argv);
  SimAnswer TgtAdmin(const std::vector<std::string>& argv);
  SimAnswer Owner(const std::vector<std::string>& argv);
  SimAnswer Chattr(const std::vector<std::string>& argv);

  std::string root_;
  std::vector<SimDisk> disks_;
  std::vector<SimMount> mounts_;
  std::vector<SimExport> exports_;
  std::vector<SimTarget> targets_;
  std::set<std::string> immutable_;
  int uuidCounter_ = 0;
};

// The kernel's reading of an exports file: its clients in file order, or an
// error text (exportfs refuses the whole file then).
std::vector<SimExport> ParseExportsFile(const std::string& text, std::string& error);
// The targets of a tgt configuration file (tid left 0), or an error text.
std::vector<SimTarget> ParseTargetsFile(const std::string& text, std::string& error);
// exportfs -v's listing of a table.
std::string ListExports(const std::vector<SimExport>& table);
// tgt-admin -s's listing of the daemon's targets.
std::string ListTargets(const std::vector<SimTarget>& targets);

}  // namespace testing
}  // namespace nk

#endif
