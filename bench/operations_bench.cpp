// The module's cost per refresh with 8, 64, 256 and 1,024 volumes (on 1, 4,
// 16 and 64 disks), and the programs each operation asks the host to run:
// repartitioning a disk, publishing a volume as a Samba share, an NFS export
// or an iSCSI target. The host is the simulated server of
// bench/support/simulated_server.h, with the helper scripts simulated too.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/simulated_server.h"

namespace {

using nk::bench::CSimulatedServer;
using nk::bench::Layout;
using nk::bench::Module;

// Module CPU of one refresh cycle (the calling thread's time: the simulated
// host answers on its own thread). Arguments: volumes; report (0: nothing
// changed, so nothing is sent; 1: forced, the full status is built, sent and
// saved).
void BM_Refresh(benchmark::State& state) {
  const int volumes = static_cast<int>(state.range(0));
  const bool report = state.range(1) != 0;
  CSimulatedServer server;
  nk::bench::StandInPrograms(server.work());
  const int perDisk = volumes < 16 ? volumes : 16;
  Layout layout;
  layout.disks = volumes / perDisk;
  layout.partitions = perDisk;
  layout.published = true;
  server.Build(layout);
  Module module(server);
  size_t volumesSeen = 0;
  for (const auto& disk : module.manager.disks) volumesSeen += disk.second.volumes.size();
  if (volumesSeen != static_cast<size_t>(volumes)) state.SkipWithError("volumes not discovered");
  size_t programs = server.Programs();
  double cpu = 0;
  for (auto _ : state) {
    double before = nk::bench::ThreadCpuSeconds();
    module.manager.RefreshStorage(report);
    cpu += nk::bench::ThreadCpuSeconds() - before;
  }
  server.Drain();
  state.counters["module_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
  state.counters["programs"] =
      static_cast<double>(server.Programs() - programs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Refresh)
    ->ArgsProduct({{8, 64, 256, 1024}, {0, 1}})
    ->ArgNames({"volumes", "report"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Programs run by one operation on a disk in slot 3 with two unpublished
// volumes, the refresh that follows included.
enum Operation { kRepartition, kSamba, kNfs, kIscsi };
void BM_Operation(benchmark::State& state) {
  const Operation operation = static_cast<Operation>(state.range(0));
  const char* requests[] = {
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Volumes=\"4\"/>"
      "</NetworkStorage></Zorv>",
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
      "</NetworkStorage></Zorv>",
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"4\" "
      "AllowedAddress=\"10.0.0.1\"/></NetworkStorage></Zorv>",
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"2\" "
      "AllowedAddress=\"iqn.1993-08.org.debian:01:abc\"/></NetworkStorage></Zorv>",
  };
  const int expected[] = {nk::kVolumeNone, nk::kVolumeSamba, nk::kVolumeNfs, nk::kVolumeIscsi};
  CSimulatedServer server;
  nk::bench::StandInPrograms(server.work());
  size_t programs = 0;
  bool done = true;
  for (auto _ : state) {
    state.PauseTiming();
    server.Build(Layout());
    Module module(server);
    size_t before = server.Programs();
    state.ResumeTiming();
    module.Process(requests[operation]);
    state.PauseTiming();
    server.Drain();
    programs = server.Programs() - before;
    const nk::Disk& disk = module.manager.disks[3];
    done = done && disk.volumes.size() == (operation == kRepartition ? 4u : 2u) &&
           disk.volumes.begin()->second.type == expected[operation];
    state.ResumeTiming();
  }
  if (!done) state.SkipWithError("the operation did not reach its end");
  state.counters["programs"] = static_cast<double>(programs);
}
BENCHMARK(BM_Operation)
    ->DenseRange(kRepartition, kIscsi)
    ->ArgName("operation")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
