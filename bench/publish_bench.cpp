// What a publish costs against the programs it runs: one volume published as
// a Samba share (with Debian's default smb.conf, and with it and 50 shares),
// an NFS export or an iSCSI target, with the real helper scripts on a
// temporary root (real comment lines, real owner changes, the real
// validators) and the other programs answered by the simulated server after
// a real program start each (bench/support/simulated_server.h). Each publish
// (with the refresh after it) is followed by as many bare spawns of
// /bin/true as it ran programs, so the two are measured side by side:
//
//   ratio = publish wall time / (its program runs x one bare spawn)
//
// Then one call of each one-line script operation (with the plain arguments
// the module passes) against a bare spawn of /bin/true, pair by pair.
//
//   publish_bench [ROUNDS [PAIRS]]     (defaults 5 and 200)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/simulated_server.h"
#include "bench/support/spawn.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nk::bench::CSimulatedServer;
using nk::bench::Layout;
using nk::bench::Module;

double Milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Scenario {
  const char* name;
  int sambaShares;
  nk::VolumeType type;
  const char* request;
  const char* file;  // the system file the publish must have changed
  const char* line;  // and what it must now hold
};

const Scenario kScenarios[] = {
    {"publish as Samba, Debian's smb.conf", 0, nk::kVolumeSamba,
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
     "</NetworkStorage></Zorv>",
     "/etc/samba/smb.conf", "[disk3.1]"},
    {"publish as Samba, Debian's smb.conf and 50 shares", 50, nk::kVolumeSamba,
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
     "</NetworkStorage></Zorv>",
     "/etc/samba/smb.conf", "[disk3.1]"},
    {"publish as NFS", 0, nk::kVolumeNfs,
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"4\" "
     "AllowedAddress=\"10.0.0.1\"/></NetworkStorage></Zorv>",
     "/etc/exports", "/nfs3.1"},
    {"publish as iSCSI", 0, nk::kVolumeIscsi,
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"2\" "
     "AllowedAddress=\"iqn.1993-08.org.debian:01:abc\"/></NetworkStorage></Zorv>",
     "/etc/tgt/targets.conf", "<target iqn.vozizoduvivod:disk3.vol1."},
};

bool MeasurePublish(const Scenario& scenario, int rounds, const std::string& debianSmbConf) {
  std::vector<double> walls, bares, ratios, cpus;
  size_t runs = 0;
  for (int round = 0; round < rounds; ++round) {
    CSimulatedServer server(true);
    nk::bench::StandInPrograms(server.work());
    Layout layout;
    layout.disks = scenario.sambaShares > 0 ? 11 : 1;
    layout.partitions = scenario.sambaShares > 0 ? 5 : 2;
    layout.sambaShares = scenario.sambaShares;
    layout.smbConf = debianSmbConf;
    server.Build(layout);
    Module module(server);
    server.Drain();
    const size_t before = server.Programs();
    const Clock::time_point start = Clock::now();
    const double cpuBefore = nk::bench::ThreadCpuSeconds();
    module.Process(scenario.request);
    const double cpu = nk::bench::ThreadCpuSeconds() - cpuBefore;
    const Clock::time_point end = Clock::now();
    server.Drain();
    runs = server.Programs() - before;
    const nk::Disk& disk = module.manager.disks[3];
    if (disk.volumes.empty() || disk.volumes.begin()->second.type != scenario.type ||
        ReadText(server.root() + scenario.file).find(scenario.line) == std::string::npos) {
      std::fprintf(stderr, "%s: the publish did not reach its end (NK_BENCH_LOG=1 shows why)\n",
                   scenario.name);
      return false;
    }
    const Clock::time_point bareStart = Clock::now();
    for (size_t i = 0; i < runs; ++i) nk::bench::Spawn({"/bin/true"});
    const double bare = Milliseconds(bareStart, Clock::now());
    walls.push_back(Milliseconds(start, end));
    cpus.push_back(cpu * 1e3);
    bares.push_back(bare / static_cast<double>(runs));
    ratios.push_back(walls.back() / bare);
  }
  std::printf("%-52s %6zu %10.1f %10.3f %7.2fx %10.2f\n", scenario.name, runs, Median(walls),
              Median(bares), Median(ratios), Median(cpus));
  return true;
}

struct OneLineOperation {
  const char* name;
  std::vector<std::string> create;  // makes the temporary file it appends to
  std::vector<std::string> argv;
};

// One call of each one-line operation against a bare spawn of /bin/true, in
// turn, with the scripts' environment on a root of their own.
bool MeasureOneLineOperations(int pairs) {
  namespace fs = boost::filesystem;
  char pattern[] = "/dev/shm/nk-oneline-XXXXXX";
  if (access("/dev/shm", W_OK) != 0) std::strcpy(pattern, "/tmp/nk-oneline-XXXXXX");
  const std::string root = mkdtemp(pattern);
  for (const char* directory : {"/etc/samba", "/etc/tgt", "/proc"}) {
    fs::create_directories(root + directory);
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "NK_", 3) != 0) environment.push_back(*entry);
  }
  environment.push_back("NK_SYSTEM_ROOT=" + root);
  const std::string scripts = NK_BENCH_SCRIPTS;
  const std::vector<OneLineOperation> operations = {
      {"nksmb.sh create", {"nksmb.sh", "create"}, {"nksmb.sh", "create"}},
      {"nksmb.sh addsection", {"nksmb.sh", "create"}, {"nksmb.sh", "addsection", "disk3.1"}},
      {"nksmb.sh addentry",
       {"nksmb.sh", "create"},
       {"nksmb.sh", "addentry", "path", "/mnt/zorv/3.1"}},
      {"nksmb.sh addcomment",
       {"nksmb.sh", "create"},
       {"nksmb.sh", "addcomment", "# This is the main Samba configuration file."}},
      {"networkstorage_nkfstab.sh create",
       {"networkstorage_nkfstab.sh", "create"},
       {"networkstorage_nkfstab.sh", "create"}},
      {"networkstorage_nkfstab.sh addentry",
       {"networkstorage_nkfstab.sh", "create"},
       {"networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk", "LABEL=/mnt/zorv/3.1",
        "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail", "0", "0"}},
      {"nkexports.sh create", {"nkexports.sh", "create"}, {"nkexports.sh", "create"}},
      {"nkexports.sh addentry",
       {"nkexports.sh", "create"},
       {"nkexports.sh", "addentry", "/nfs3.1 10.0.0.1(rw,no_subtree_check)"}},
      {"targetsconfigurator.sh -c",
       {"targetsconfigurator.sh", "-c"},
       {"targetsconfigurator.sh", "-c"}},
      {"targetsconfigurator.sh -t",
       {"targetsconfigurator.sh", "-c"},
       {"targetsconfigurator.sh", "-t", "iqn.vozizoduvivod:disk3.vol1.ABC123",
        "/dev/disk/by-slot/3-part1", "ALL"}},
      {"targetsconfigurator.sh -o",
       {"targetsconfigurator.sh", "-c"},
       {"targetsconfigurator.sh", "-o", "include /etc/tgt/conf.d/*.conf"}},
      {"targetsconfigurator.sh -p",
       {"targetsconfigurator.sh", "-c"},
       {"targetsconfigurator.sh", "-p", "MaxRecvDataSegmentLength", "262144"}},
  };
  bool ok = true;
  for (const OneLineOperation& operation : operations) {
    std::vector<std::string> create = operation.create;
    std::vector<std::string> argv = operation.argv;
    create[0] = scripts + "/" + create[0];
    argv[0] = scripts + "/" + argv[0];
    std::vector<double> bare, script, ratios;
    for (int i = -3; i < pairs; ++i) {  // three pairs first, not counted
      if ((i + 3) % 100 == 0 && nk::bench::Spawn(create, &environment).status != 0) ok = false;
      Clock::time_point t0 = Clock::now();
      nk::bench::Spawn({"/bin/true"});
      Clock::time_point t1 = Clock::now();
      nk::bench::SpawnResult run = nk::bench::Spawn(argv, &environment);
      Clock::time_point t2 = Clock::now();
      if (!run.started || run.status != 0) {
        std::fprintf(stderr, "%s failed: %s\n", operation.name, run.err.c_str());
        ok = false;
        break;
      }
      if (i < 0) continue;
      bare.push_back(Milliseconds(t0, t1));
      script.push_back(Milliseconds(t1, t2));
      ratios.push_back(script.back() / bare.back());
    }
    if (ratios.empty()) continue;
    std::printf("%-52s %6d %10.3f %10.3f %7.2fx\n", operation.name, pairs, Median(script),
                Median(bare), Median(ratios));
  }
  boost::system::error_code ignored;
  fs::remove_all(root, ignored);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string debianSmbConf =
      ReadText(NK_BENCH_SOURCE_DIR "/tests/fixtures/debian12-tools/smb.conf.debian-default");
  if (debianSmbConf.empty()) {
    std::fprintf(stderr, "cannot read Debian's default smb.conf among the test fixtures\n");
    return 1;
  }
  std::printf(
      "Publishes (median of %d rounds; the refresh after each included): programs run, wall\n"
      "milliseconds, one bare spawn of /bin/true in milliseconds measured right after,\n"
      "wall / (runs x bare spawn), and the module's own CPU milliseconds.\n",
      rounds);
  std::printf("%-52s %6s %10s %10s %8s %10s\n", "publish", "runs", "wall", "bare", "ratio",
              "module");
  bool ok = true;
  for (const Scenario& scenario : kScenarios)
    ok = MeasurePublish(scenario, rounds, debianSmbConf) && ok;
  std::printf(
      "\nOne-line script operations against a bare spawn of /bin/true, in turn (medians of\n"
      "the pairs and of their ratios).\n");
  std::printf("%-52s %6s %10s %10s %8s\n", "operation", "pairs", "script", "bare", "ratio");
  ok = MeasureOneLineOperations(pairs) && ok;
  return ok ? 0 : 1;
}
