// A server that the module drives through the host callback, for the
// benchmarks. Instead of replaying fixed outputs it simulates the system: the
// helper scripts' files (fstab, smb.conf, exports, the targets
// configuration), the mount table, the partitions made by parted and the
// filesystems made by mkfs change as the module asks, so every operation
// takes its path of success, as on a real server.
//
// With real scripts, the helper scripts themselves run (on the server's
// temporary root, through NK_SYSTEM_ROOT, on a disk filesystem: see
// BenchRootParent) and change real files; mount, umount, mountpoint and
// findmnt's mount-point queries are stand-ins that keep the mount table of
// that root. Of the other programs the module runs, those that only ask
// (lsblk, findmnt, tgt-admin -s, tgtadm --version, exportfs -v, lsb_release,
// service ... status) run for real on this machine (lsblk on the disk of /)
// and are answered with what the simulated system says; those that would
// change this machine (parted, mkfs, exportfs -ra, a service restart ...)
// are a real spawn of /bin/true each, so that every program run costs at
// least a program start. Interleave(true) adds a bare spawn of /bin/true
// after every program run, timed on its own (BareSpawns).
#ifndef NK_BENCH_SUPPORT_SIMULATED_SERVER_H
#define NK_BENCH_SUPPORT_SIMULATED_SERVER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host_interface.h"
#include "manager/storage_manager.h"

namespace nk {
namespace bench {

using Argv = std::vector<std::string>;

// What the server holds when an operation starts.
struct Layout {
  int disks = 1;           // slot disks, from slot 3 on
  int partitions = 2;      // partitions of each, each with a filesystem
  bool published = false;  // every volume published in turn: Samba, NFS, iSCSI, none
  // Or: this many volumes of the disks after the first mounted and shared
  // with Samba (the first disk's volumes stay unpublished).
  int sambaShares = 0;
  std::string smbConf;  // smb.conf before the module's shares; empty: a small [global]
};

class CSimulatedServer {
 public:
  explicit CSimulatedServer(bool realScripts = false);
  ~CSimulatedServer();
  CSimulatedServer(const CSimulatedServer&) = delete;
  CSimulatedServer& operator=(const CSimulatedServer&) = delete;

  // The directory the module works in (its scripts/ lies there).
  const std::string& work() const { return work_; }
  // The system root: the module's system paths and the scripts' files.
  std::string root() const { return root_ + "/root"; }

  void Build(const Layout& layout);

  // The module's user ("admin" unless the scripts are real).
  const std::string& owner() const { return owner_; }
  uint32_t ownerUid() const { return ownerUid_; }
  uint32_t ownerGid() const { return ownerGid_; }

  size_t Programs();  // execution requests so far
  void Drain();       // waits until every answer was delivered

  // A bare spawn of /bin/true after every program run from now on.
  void Interleave(bool on);
  // The bare spawns so far: their count and milliseconds in all.
  void BareSpawns(size_t* count, double* milliseconds);
  // The programs the module ran for real so far (not scripts, not stand-ins),
  // as this machine ran them, and those that ran as stand-ins.
  std::vector<Argv> RealRuns();
  std::vector<Argv> StandInRuns();
  // How many times each script operation ran ("nksmb.sh rename /etc/samba/
  // smb.conf.nk /etc/samba/smb.conf" for the merge), so far.
  size_t ScriptRuns(const std::string& scriptAndArguments);

 private:
  struct Answer {
    std::string out;
    std::string err;
    int32_t status = 0;  // raw wait status
  };
  struct SimDisk {
    int slot = 0;
    std::string name;  // sdb
    uint64_t bytes = 0;
    std::vector<bool> filesystems;  // one per partition
  };
  struct Target {
    std::string name, store, acl;
  };

  static int32_t Callback(const HostRequest* request, HostResult* result);
  int32_t Handle(const HostRequest* request, HostResult* result);
  void Respond();
  static void Deliver(uint32_t id, uint32_t type, int32_t value, const std::string& payload);

  std::string Local(const std::string& absolute) const { return root() + absolute; }
  void File(const std::string& absolute, const std::string& content);
  void Link(const std::string& absolute, const std::string& target);
  void AddPartition(SimDisk& disk);
  void WriteMounts();
  void WriteFiles();
  void WriteEtab();
  void ReadFiles();
  SimDisk* DiskOf(const std::string& device, size_t* partition);
  std::string DeviceOf(const std::string& slotAndVolume);
  bool Mounted(const std::string& path) const;

  Answer Run(const Argv& argv);
  Answer RunOnce(const Argv& argv);
  // The program itself when it only asks and can run here, with the
  // arguments that fit this machine; empty when it would change this machine.
  Argv RealProgram(const Argv& argv);
  Answer RunScript(const Argv& argv);
  Answer Simulate(const Argv& argv);

  static CSimulatedServer* gCurrent;
  const bool realScripts_;
  std::string root_, work_;
  std::vector<std::string> scriptEnvironment_;
  std::string owner_ = "admin";
  uint32_t ownerUid_ = 1000, ownerGid_ = 1000;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false, stopping_ = false;
  std::thread responder_;
  size_t programs_ = 0;
  bool interleave_ = false;
  size_t bareCount_ = 0;
  double bareMilliseconds_ = 0;
  std::vector<Argv> realRuns_;
  std::vector<Argv> standInRuns_;
  std::vector<std::string> scriptRuns_;
  std::string rootDisk_;  // the disk of / on this machine, for lsblk

  std::vector<SimDisk> disks_;
  std::vector<std::pair<std::string, std::string>> mounts_;  // device, mount point
  std::string fstab_, fstabNk_, smb_, smbNk_, exports_, exportsNk_;
  std::vector<Target> targets_, targetsNk_;
};

// Kernel names of the data disks: sdb to sdz, then sdaa, sdab, ...
std::string DiskName(int index);

// Where the real scripts' temporary roots are made: NK_BENCH_ROOT, else
// TMPDIR, else /tmp (never /dev/shm: the scripts' syncs must cost what they
// cost on a disk), and the filesystem it lies on ("ext4", "tmpfs", ...).
std::string BenchRootParent();
std::string FilesystemOf(const std::string& path);

// The program found in /usr/sbin, /usr/bin, /sbin or /bin (not in the PATH,
// whose stand-ins answer for the simulation); empty when none is there.
std::string SystemProgram(const std::string& name);

// Stand-ins in the PATH for the programs the module checks for.
void StandInPrograms(const std::string& directory);

// CPU seconds of the calling thread.
double ThreadCpuSeconds();

// A manager as the worker has it after start-up, on the simulated server.
struct Module {
  explicit Module(CSimulatedServer& server);
  ~Module();
  // One request as the worker carries it out, with the refresh after it.
  void Process(const std::string& text);
  StorageManager manager;
};

}  // namespace bench
}  // namespace nk

#endif
