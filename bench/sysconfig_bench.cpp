// Costs of the system model: one snapshot of a system with N mounts, shares,
// exports and targets through the in-process host, the reconciliations
// alone, and the program runs of one smb.conf rewrite.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/system_paths.h"
#include "sysconfig/system_config.h"
#include "tests/support/test_host.h"

namespace {

using nk::testing::TestHost;

// Sixteen volumes to a disk, disks counted from 3: i = 0 gives "3.1", 15 gives "3.16" and 16 gives
// "4.1". No two values of i share a name, so the name can key the mounts, shares and exports.
std::string Name(int i) {
  return std::to_string(3 + i / 16) + "." + std::to_string(1 + i % 16);
}

// Texts of a system with n of everything, every share on a mounted volume.
struct System {
  explicit System(int n) {
    for (int i = 0; i < n; ++i) {
      std::string name = Name(i);
      // i = 17 gives /dev/sdc2. The letter stays within b to z only while i is below 400; the
      // largest size registered for this system, 256, ends at /dev/sdq16.
      std::string device =
          "/dev/sd" + std::string(1, static_cast<char>('b' + i / 16)) + std::to_string(1 + i % 16);
      mounts += device + " /mnt/zorv/" + name + " ext4 rw,relatime 0 0\n";
      // The source is a label, not the device of the mount table, so the mount path is what the
      // two texts have in common.
      fstab += "LABEL=/mnt/zorv/" + name + " /mnt/zorv/" + name + " ext4 relatime 0 2\n";
      smbConf += "[disk" + name + "]\n   path = /mnt/zorv/" + name +
                 "\n   valid users = admin\n   oplocks = yes\n";
      // The modulo keeps the last octet within 1 to 250. From i = 250 the hosts repeat, but the
      // export paths still differ.
      exports += "/nfs" + name + "      \t10.0.0." + std::to_string(1 + i % 250) +
                 "(rw,wdelay,nohide,no_subtree_check,anonuid=1000,anongid=1000,sec=sys)\n";
      std::string id = std::to_string(i + 1);
      // LUN 0 is the controller and has no backing store; the volume's path stands under LUN 1.
      targets += "Target " + id + ": iqn.vozizoduvivod:disk" + name +
                 ".abc123\n    System information:\n        Driver: iscsi\n        State: "
                 "ready\n    LUN information:\n        LUN: 0\n            Type: controller\n"
                 "            Backing store path: None\n        LUN: 1\n            Type: disk\n"
                 "            Size: 1074 MB, Block size: 512\n            Backing store path: "
                 "/dev/disk/by-slot/" +
                 name + "\n    Account information:\n    ACL information:\n        ALL\n";
    }
    // Added after the loop so that it precedes the shares. It makes one section more than n.
    smbConf = "[global]\n   workgroup = WORKGROUP\n   security = user\n" + smbConf;
  }
  std::string mounts, fstab, smbConf, exports, targets;
};

// A fixture root holding the mount table of the system.
class ScopedRoot {
 public:
  explicit ScopedRoot(const std::string& mounts) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/nk-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::string proc = dir_ + "/proc";
    mkdir(proc.c_str(), 0755);
    // The temporary stream closes at the end of this statement, so the table is on disk before the
    // root is switched.
    std::ofstream(proc + "/mounts") << mounts;
    nk::SetSystemRootForTests(dir_);
  }
  ~ScopedRoot() {
    // The setting stops naming dir_ before the tree is deleted.
    nk::SetSystemRootForTests("");
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) std::abort();
  }

 private:
  std::string dir_;
};

// The first refresh, outside the timing, fills the model; the timed ones then measure the steady
// case, in which nothing has changed. The root is declared before the host and the model, so it is
// destroyed after both.
void BM_RefreshSystemState(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  System system(n);
  ScopedRoot root(system.mounts);
  TestHost host;
  host.SetThreshold(50);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "read"}).Prints(system.fstab).Always();
  host.Expect({"tgt-admin", "-s"}).Prints(system.targets).Always();
  host.Expect({"scripts/nksmb.sh", "readconfig"}).Prints(system.smbConf).Always();
  host.Expect({"exportfs", "-v"}).Prints(system.exports).Always();
  nk::CSystemConfig config;
  config.RefreshSystemState();
  // Guards against timing an empty or half-read system. For n = 64 it wants 65 Samba sections, the
  // global one included, and 64 of everything else.
  if (config.mounts.size() != static_cast<size_t>(n) || config.targets.size() != size_t(n) ||
      config.sambaSections.size() != size_t(n + 1) || config.nfsExports.size() != size_t(n)) {
    state.SkipWithError("the snapshot did not read the system");
    return;
  }
  for (auto _ : state) {
    if (config.RefreshSystemState()) state.SkipWithError("an unchanged system reported a change");
    // Keeps the host's records from growing with the iteration count. Its cost is part of the
    // measured time.
    host.ClearRecords();
  }
  if (!host.Unexpected().empty()) state.SkipWithError("unexpected program");
  state.counters["entries_each"] = n;
}
// CPU: first of the calling thread (the module's worker), then of the whole
// process, the host's responder thread included.
BENCHMARK(BM_RefreshSystemState)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshSystemState)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The four reconciliations alone, on readings identical to the model.
void BM_ReconcileOnly(benchmark::State& state) {
  // No refresh comes before the loop: the first pass hands the readings to an empty model, and
  // later passes bring the same ones again.
  int n = static_cast<int>(state.range(0));
  nk::CSystemConfig config;
  std::vector<nk::Mount> mounts(n);
  std::vector<nk::IniSection> sections(n);
  std::vector<nk::ActiveTarget> targets(n);
  std::map<std::string, nk::NfsExport> exports;
  for (int i = 0; i < n; ++i) {
    std::string name = Name(i);
    // A plain number instead of a drive letter, since the 1024 entries of the largest run would go
    // past z.
    mounts[i].device = "/dev/x" + std::to_string(i);
    mounts[i].mountPath = "/mnt/zorv/" + name;
    mounts[i].type = "ext4";
    sections[i].name = "disk" + name;
    sections[i].entries = {{"path", "/mnt/zorv/" + name}, {"valid users", "admin"}};
    targets[i].id = std::to_string(i + 1);
    targets[i].name = "iqn.vozizoduvivod:disk" + name;
    targets[i].backingStore = "/dev/disk/by-slot/" + name;
    nk::NfsClient client;
    client.host = "10.0.0." + std::to_string(i % 250);
    client.options = "rw";
    exports["/nfs" + name].clients.push_back(client);
  }
  for (auto _ : state) {
    // Each pass gets fresh copies, so whatever a reconciliation does to its argument cannot reach
    // the next pass. The copying is timed too.
    auto m = mounts;
    auto s = sections;
    auto t = targets;
    auto e = exports;
    benchmark::DoNotOptimize(config.ReconcileMounts(m));
    benchmark::DoNotOptimize(config.ReconcileSambaSections(s));
    benchmark::DoNotOptimize(config.ReconcileTargets(t));
    benchmark::DoNotOptimize(config.ReconcileNfsExports(e));
  }
}
BENCHMARK(BM_ReconcileOnly)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

// One rewrite of smb.conf with 64 shares: one program run per section,
// entry and comment, plus the owner changes, the listing and the renames.
void BM_WriteSambaConfig(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  System system(n);
  TestHost host;
  host.SetThreshold(50);
  host.Expect({"scripts/nksmb.sh", "readconfig"}).Prints(system.smbConf);
  nk::CSystemConfig config;
  std::vector<nk::IniSection> sections;
  // Parsing the text and reconciling it into the model gives the write below its sections, and the
  // expectations their exact arguments.
  config.GetSambaConfig(sections);
  config.ReconcileSambaSections(sections);
  for (const char* path :
       {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"}) {
    host.Expect({"scripts/nkstat.sh", path}).Prints(std::string(path) + "\n").Always();
    host.Expect({"scripts/nkmount.sh", "changeowner", "root", path}).Always();
  }
  // The listing numbers its lines, while the addcomment runs expected below carry the text without
  // the "1:" prefix.
  host.Expect({"scripts/nksmb.sh", "readcomments"})
      .Prints("1:# Samba\n2:# of this server\n")
      .Always();
  // With 64 shares this makes 65 sections and 194 entries, two global ones plus three for each
  // share. With the two comments that is 261 runs before the fixed ones.
  for (const nk::IniSection& s : config.sambaSections) {
    host.Expect({"scripts/nksmb.sh", "addsection", s.name}).Always();
    for (const auto& e : s.entries) {
      host.Expect({"scripts/nksmb.sh", "addentry", e.first, e.second}).Always();
    }
  }
  host.Expect({"scripts/nksmb.sh", "create"}).Always();
  host.Expect({"scripts/nksmb.sh", "addcomment", "# Samba"}).Always();
  host.Expect({"scripts/nksmb.sh", "addcomment", "# of this server"}).Always();
  // Moving the live file to .bak frees its name for the new .nk file and keeps the previous text.
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"})
      .Always();
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"})
      .Always();
  // Drops the record of the setup's readconfig, which would otherwise count as a run of the first
  // write.
  host.ClearRecords();
  size_t runs = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A clock of its own, because the benchmark's time also includes counting and clearing the
    // records.
    auto start = std::chrono::steady_clock::now();
    if (!config.WriteSambaConfig(config.sambaSections, false)) state.SkipWithError("write failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Must come before ClearRecords, which empties the list being counted.
    runs += host.Programs().size();
    host.ClearRecords();
  }
  if (!host.Unexpected().empty()) state.SkipWithError("unexpected program");
  double iterations = static_cast<double>(state.iterations());
  // For example, 3000 runs in 10 iterations give 300 per write; if those writes took 0.6 s, the
  // next counter shows 200 microseconds per run.
  state.counters["runs_per_write"] = static_cast<double>(runs) / iterations;
  state.counters["wall_us_per_run"] = runs ? seconds * 1e6 / static_cast<double>(runs) : 0;
}
// Elapsed time decides the number of iterations, as CPU time would leave out the waiting for
// programs.
BENCHMARK(BM_WriteSambaConfig)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
