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
// Disks are physical: each has a serial (ROOT/sys/block/NAME/device/wwid or
// ROOT/sys/block/NAME/serial) and can be pulled from its slot, kept on a
// shelf and put back (in the same slot or another) under whatever kernel name
// is free then, as the kernel gives them. A pulled disk's mounts stay in the
// mount table, dead; a mount, a served LUN and every program that writes to
// a disk are tied to the physical partition, not to its kernel name, so the
// log of writes (TakeWrites) tells which disk a program wrote to.
//
// Every path a program names lies under the root (ROOT + path), the way the
// helper scripts pass them. Not thread-safe: callers serialise.
#ifndef NK_TESTS_SUPPORT_SIMULATED_SYSTEM_H
#define NK_TESTS_SUPPORT_SIMULATED_SYSTEM_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nk {
namespace testing {

struct SimPartition {
  bool filesystem = false;  // ext4
  bool swap = false;        // a swap area (no filesystem)
  std::string label;
  std::string uuid;
  std::string marker;  // what the partition holds: who wrote it last
};

struct SimDisk {
  int slot = 0;      // 0 on the shelf
  std::string name;  // sdb; empty on the shelf
  uint64_t bytes = 0;
  std::vector<SimPartition> partitions;
  std::string serial;        // the disk's own, whatever slot or name it has
  bool udevPending = false;  // udev has not processed it yet: see Lsblk
  // Each time a disk is put in, the kernel makes a new device of it: what
  // was mounted or opened of it before stays with the old one, dead.
  int attachment = 0;
};

struct SimMount {
  SimMount() = default;
  SimMount(std::string device_, std::string path_, std::string type_, std::string options_)
      : device(std::move(device_)),
        path(std::move(path_)),
        type(std::move(type_)),
        options(std::move(options_)) {}
  std::string device;
  std::string path;  // as the system sees it (not escaped)
  std::string type;
  std::string options;
  // The physical partition mounted (a slot disk's) and the device the kernel
  // made of it then; empty for other devices.
  std::string serial;
  size_t partition = 0;
  int attachment = 0;
  // A bind mount of a directory of the root filesystem: that directory.
  std::string bound;
};

// One run of a program that writes to a disk (parted, mkfs.ext4, wipefs,
// e2fsck), or a LUN that tgtd opened: what it named and what that reached at
// that moment.
struct SimWrite {
  std::string program;
  std::string named;     // the device or link as given
  std::string device;    // the kernel device it led to; empty when none
  std::string serial;    // the physical disk behind it; empty when none
  int slot = 0;          // the slot that disk stood in; 0 when none
  size_t partition = 0;  // the partition reached; 0 for the whole disk
  std::string what;      // the whole argument vector, or the target's name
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
  // The physical partition the daemon opened for the LUN (it keeps it open
  // when the disk is pulled); empty when the store is no slot disk's.
  std::string serial;
  size_t partition = 0;
  int attachment = 0;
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
  // A slot disk with its /dev node, /dev/disk/by-slot link and serial (one
  // made up when empty).
  void AddDisk(int slot, const std::string& name, uint64_t bytes,
               const std::string& serial = std::string());
  // A partition at the end of the disk; formatted: ext4 labelled with the
  // volume's mount path.
  void AddPartition(int slot, bool formatted);
  // A partition as it stands (a filesystem of the system's, a swap area).
  void AddPartition(int slot, const SimPartition& partition);
  // Mounts as the system had them before the module started (a slot disk's
  // partition named by its kernel device).
  void AddMount(const SimMount& mount);
  // An active swap area, as /proc/swaps lists it.
  void AddSwap(const std::string& device);

  // ---- disks that come and go (simulated_disks.cpp) ----
  // Pulls the slot's disk onto the shelf: its slot links, /dev nodes and
  // /sys entry go; its mounts stay (dead) and tgtd keeps its LUNs open.
  // Returns its serial, empty when the slot is empty.
  std::string PullDisk(int slot);
  // A disk that was never in this server, put on the shelf.
  void ShelveDisk(const SimDisk& disk);
  // Puts the shelf's disk of that serial in the slot under the lowest free
  // kernel name (sdb, sdc, ...; a name freed by a pull is given again).
  // slowUdev: lsblk's first listing of it lacks UUID, FSTYPE and LABEL, as
  // when udev has not processed the disk yet. Returns the kernel name, empty
  // when there is no such disk or the slot is taken.
  std::string InsertDisk(int slot, const std::string& serial, bool slowUdev);
  const std::vector<SimDisk>& shelf() const { return shelf_; }
  // The disk in the slot; null when the slot is empty.
  const SimDisk* DiskInSlot(int slot) const;
  // A power cycle: the mounts of slot disks go, fstab is mounted again (its
  // lines with noauto aside), exportfs -ra and tgt-admin --execute run as at
  // boot. Returns what failed, empty when nothing did.
  std::string Boot();
  // The programs' writes to disks since the last call.
  std::vector<SimWrite> TakeWrites();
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

  // The disk and partition (0: the whole disk) a device path or link leads
  // to now; null when none.
  SimDisk* Reach(const std::string& path, size_t* partition);
  void RecordWrite(const std::string& program, const std::string& named, const std::string& what);
  void RecordWrite(const std::string& program, const std::string& named,
                   const std::vector<std::string>& argv);
  // tgtd opens a LUN's backing store: the target's partition is the one the
  // store leads to now.
  void OpenLun(SimTarget& target, const SimTarget* before);
  // Sets the identity of a mount or LUN from the partition its device is.
  void Identify(const std::string& device, std::string& serial, size_t& partition,
                int& attachment) const;
  bool PartitionMounted(const SimDisk& disk, size_t partition) const;
  void Attach(SimDisk& disk);
  std::string FreeName() const;

  std::string root_;
  std::vector<SimDisk> disks_;  // in their slots
  std::vector<SimDisk> shelf_;  // pulled, or not yet put in
  std::vector<SimWrite> writes_;
  std::vector<std::string> swaps_;
  int serialCounter_ = 0;
  int attachments_ = 0;
  std::vector<SimMount> mounts_;
  std::vector<SimExport> exports_;
  std::vector<SimTarget> targets_;
  std::set<std::string> immutable_;
  int uuidCounter_ = 0;
};

// Whether the device a mount or LUN holds (serial empty: no slot disk's) is
// still in the server: disks are the disks in their slots.
bool StillAttached(const std::string& serial, int attachment, const std::vector<SimDisk>& disks);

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
