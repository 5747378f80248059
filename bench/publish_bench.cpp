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
#include <map>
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

using nk::bench::SystemProgram;

struct Counts {
  size_t smb = 0, fstab = 0, targets = 0;
};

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

double TimedRun(const std::vector<std::string>& argv) {
  const Clock::time_point start = Clock::now();
  nk::bench::Spawn(argv);
  return Milliseconds(start, Clock::now());
}

// The validators the scripts' merges run, each timed alone on the file the
// publish left: testparm for smb.conf, findmnt for fstab, tgt-admin's dry
// run for the targets (only as root: the script skips it otherwise), as many
// times as the publish merged each file.
double ValidatorsMilliseconds(CSimulatedServer& server, const Counts& merges) {
  const std::string root = server.root();
  double total = 0;
  for (size_t i = 0; i < merges.smb; ++i) {
    total += TimedRun({SystemProgram("testparm"), "-s", root + "/etc/samba/smb.conf"});
  }
  for (size_t i = 0; i < merges.fstab; ++i) {
    total += TimedRun({SystemProgram("findmnt"), "--verify", "--tab-file", root + "/etc/fstab"});
  }
  for (size_t i = 0; geteuid() == 0 && i < merges.targets; ++i) {
    total += TimedRun({SystemProgram("tgt-admin"), "--execute", "--pretend", "-c",
                       root + "/etc/tgt/targets.conf"});
  }
  return total;
}

Counts Merges(CSimulatedServer& server) {
  Counts counts;
  counts.smb = server.ScriptRuns("nksmb.sh rename /etc/samba/smb.conf.nk /etc/samba/smb.conf");
  counts.fstab = server.ScriptRuns("networkstorage_nkfstab.sh rename /etc/fstab.nk /etc/fstab");
  counts.targets = server.ScriptRuns("targetsconfigurator.sh -m");
  return counts;
}

// One publish, round by round. Every program the publish runs is followed by
// a bare spawn of /bin/true, timed on its own and taken out of the publish's
// wall time; after the publish, each program that ran for real and each
// validator the merges ran is timed alone. The budget is what the publish's
// programs cost by themselves: a bare spawn for each script and stand-in,
// the own time of each real program, and the validators' own time.
//
//   ratio = publish wall time / budget
// The name a program is listed under: its own, with its first argument but
// for lsblk and findmnt.
std::string ProgramName(const nk::bench::Argv& argv) {
  std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  if (argv.size() > 1 && name != "lsblk" && name != "findmnt") name += " " + argv[1];
  return name;
}

bool MeasurePublish(const Scenario& scenario, int rounds, const std::string& debianSmbConf,
                    std::map<std::string, size_t>& realNames,
                    std::map<std::string, size_t>& standInNames) {
  std::vector<double> walls, bares, hosts, validators, budgets, ratios, plain, cpus;
  size_t runs = 0, reals = 0;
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
    const size_t realBefore = server.RealRuns().size();
    const size_t standInsBefore = server.StandInRuns().size();
    const Counts mergesBefore = Merges(server);
    server.Interleave(true);
    const Clock::time_point start = Clock::now();
    const double cpuBefore = nk::bench::ThreadCpuSeconds();
    module.Process(scenario.request);
    const double cpu = nk::bench::ThreadCpuSeconds() - cpuBefore;
    const Clock::time_point end = Clock::now();
    server.Drain();
    server.Interleave(false);
    runs = server.Programs() - before;
    const nk::Disk& disk = module.manager.disks[3];
    if (disk.volumes.empty() || disk.volumes.begin()->second.type != scenario.type ||
        ReadText(server.root() + scenario.file).find(scenario.line) == std::string::npos) {
      std::fprintf(stderr, "%s: the publish did not reach its end (NK_BENCH_LOG=1 shows why)\n",
                   scenario.name);
      return false;
    }
    size_t bareCount = 0;
    double bareTotal = 0;
    server.BareSpawns(&bareCount, &bareTotal);
    const std::vector<nk::bench::Argv> real = server.RealRuns();
    reals = real.size() - realBefore;
    const std::vector<nk::bench::Argv> standIns = server.StandInRuns();
    for (size_t i = standInsBefore; round == 0 && i < standIns.size(); ++i) {
      ++standInNames[ProgramName(standIns[i])];
    }
    double host = 0;
    for (size_t i = realBefore; i < real.size(); ++i) {
      host += TimedRun(real[i]);
      if (round == 0) ++realNames[ProgramName(real[i])];
    }
    Counts merges = Merges(server);
    merges.smb -= mergesBefore.smb;
    merges.fstab -= mergesBefore.fstab;
    merges.targets -= mergesBefore.targets;
    const double validated = ValidatorsMilliseconds(server, merges);
    const double bare = bareTotal / static_cast<double>(bareCount);
    const double wall = Milliseconds(start, end) - bareTotal;
    const double budget = static_cast<double>(runs - reals) * bare + host + validated;
    walls.push_back(wall);
    bares.push_back(bare);
    hosts.push_back(host);
    validators.push_back(validated);
    budgets.push_back(budget);
    ratios.push_back(wall / budget);
    plain.push_back(wall / (static_cast<double>(runs) * bare));
    cpus.push_back(cpu * 1e3);
  }
  std::printf("%-52s %6zu %9.1f %7.3f %4zu %8.1f %8.1f %9.1f %7.2fx %7.2fx %7.2f\n", scenario.name,
              runs, Median(walls), Median(bares), reals, Median(hosts), Median(validators),
              Median(budgets), Median(ratios), Median(plain), Median(cpus));
  return true;
}

struct OneLineOperation {
  const char* name;
  std::vector<std::string> create;  // makes the temporary file it appends to
  std::vector<std::string> argv;
};

// One call of each one-line operation against a bare spawn of /bin/true, in
// turn, with the scripts' environment on a root of their own.
bool MeasureOneLineOperations(int pairs, const std::string& debianSmbConf) {
  namespace fs = boost::filesystem;
  std::string pattern = nk::bench::BenchRootParent() + "/nk-oneline-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return false;
  const std::string root = name.data();
  for (const char* directory : {"/etc/samba", "/etc/tgt", "/proc", "/mnt/zorv/3.1"}) {
    fs::create_directories(root + directory);
  }
  // What the readings read, unchanged from call to call: Debian's smb.conf,
  // an fstab and mount table with one volume of the module's, a targets
  // configuration with one target.
  std::ofstream(root + "/etc/samba/smb.conf") << debianSmbConf;
  std::ofstream(root + "/etc/fstab")
      << "# UNCONFIGURED FSTAB FOR BASE SYSTEM\n"
         "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0\n";
  std::ofstream(root + "/proc/mounts") << "/dev/vdz / ext4 rw,relatime 0 0\n"
                                          "/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n";
  std::ofstream(root + "/etc/tgt/targets.conf")
      << "default-driver iscsi\n<target iqn.vozizoduvivod:disk3.vol1.ABC123>\n"
         "\tbacking-store /dev/disk/by-slot/3-part1\n</target>\n";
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
      // Readings of files that do not change from call to call.
      {"reading nksmb.sh readconfig", {}, {"nksmb.sh", "readconfig"}},
      {"reading nksmb.sh readcomments", {}, {"nksmb.sh", "readcomments"}},
      {"reading networkstorage_nkfstab.sh read", {}, {"networkstorage_nkfstab.sh", "read"}},
      {"reading targetsconfigurator.sh -r", {}, {"targetsconfigurator.sh", "-r"}},
      {"reading nkstat.sh /mnt/zorv/3.1", {}, {"nkstat.sh", "/mnt/zorv/3.1"}},
      // The floor of any script: the start of /bin/sh with nothing to do.
      {"reference /bin/sh -c :", {}, {"/bin/sh", "-c", ":"}},
  };
  bool ok = true;
  for (const OneLineOperation& operation : operations) {
    std::vector<std::string> create = operation.create;
    std::vector<std::string> argv = operation.argv;
    if (!create.empty()) create[0] = scripts + "/" + create[0];
    if (argv[0][0] != '/') argv[0] = scripts + "/" + argv[0];
    std::vector<double> bare, script, ratios;
    for (int i = -3; i < pairs; ++i) {  // three pairs first, not counted
      if (!create.empty() && (i + 3) % 100 == 0 &&
          nk::bench::Spawn(create, &environment).status != 0) {
        ok = false;
      }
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
  const std::string parent = nk::bench::BenchRootParent();
  std::printf(
      "Publishes (median of %d rounds; the refresh after each included), on temporary roots in\n"
      "%s (%s). Columns: programs the module ran; wall milliseconds without the bare\n"
      "spawns interleaved (one after every program); one bare spawn of /bin/true (ms);\n"
      "the programs that ran for real and their own time alone (ms); the validators'\n"
      "own time alone (ms); the budget: a bare spawn per other program + those two (ms);\n"
      "wall / budget; wall / (programs x bare spawn); the module's own CPU (ms).\n",
      rounds, parent.c_str(), nk::bench::FilesystemOf(parent).c_str());
  std::printf("%-52s %6s %9s %7s %4s %8s %8s %9s %8s %8s %7s\n", "publish", "runs", "wall", "bare",
              "real", "own", "valid", "budget", "ratio", "plain", "module");
  bool ok = true;
  std::map<std::string, size_t> realNames, standInNames;
  for (const Scenario& scenario : kScenarios)
    ok = MeasurePublish(scenario, rounds, debianSmbConf, realNames, standInNames) && ok;
  std::printf("Programs run for real (first round of each publish, all publishes):");
  for (const auto& entry : realNames) std::printf(" %s x%zu;", entry.first.c_str(), entry.second);
  std::printf("\nStand-ins, a spawn of /bin/true each (they would change this machine):");
  for (const auto& entry : standInNames) {
    std::printf(" %s x%zu;", entry.first.c_str(), entry.second);
  }
  std::printf("\n");
  std::printf(
      "\nOne-line script operations against a bare spawn of /bin/true, in turn (medians of\n"
      "the pairs and of their ratios).\n");
  std::printf("%-52s %6s %10s %10s %8s\n", "operation", "pairs", "script", "bare", "ratio");
  ok = MeasureOneLineOperations(pairs, debianSmbConf) && ok;
  return ok ? 0 : 1;
}
