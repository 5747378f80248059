// A server that the module drives through the host callback, for the
// benchmarks. Instead of replaying fixed outputs it simulates the system: the
// helper scripts' files (fstab, smb.conf, exports, the targets
// configuration), the mount table, the partitions made by parted and the
// filesystems made by mkfs change as the module asks, so every operation
// takes its path of success, as on a real server.
//
// With real scripts, the helper scripts themselves run (on the server's
// temporary root, through NK_SYSTEM_ROOT) and change real files; mount,
// umount, mountpoint and findmnt's mount-point queries are stand-ins that
// keep the mount table of that root. The other programs (lsblk, parted,
// tgt-admin, exportfs, service ...) cannot run for real on a temporary root:
// each of them is a real spawn of /bin/true answered with what the simulated
// system says, so that every program run costs a program start.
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

  std::vector<SimDisk> disks_;
  std::vector<std::pair<std::string, std::string>> mounts_;  // device, mount point
  std::string fstab_, fstabNk_, smb_, smbNk_, exports_, exportsNk_;
  std::vector<Target> targets_, targetsNk_;
};

// Kernel names of the data disks: sdb to sdz, then sdaa, sdab, ...
std::string DiskName(int index);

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
