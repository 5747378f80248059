// The host's calls while the worker is busy: the answer to a status request
// (control code 2) and Open, each measured with the worker waiting for work
// and with the worker held in a program that never ends. Ends with each
// call's cost while busy as a ratio against the idle worker (1.00x: the call
// does not wait for the worker at all).
//
//   host_calls_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "manager/module_runtime.h"
#include "manager/storage_manager.h"
#include "tests/unit/manager_server.h"

namespace {

using nk::testing::CannedServer;

// nkhost's status command: answered with the full status, changes nothing.
const char kStatusRequest[] = "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"/></Zorv>";
const char kSambaRequest[] =
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
    "</NetworkStorage></Zorv>";
const nk::testing::Argv kHung = {"scripts/networkstorage_nkfstab.sh", "create"};

CannedServer* gServer = nullptr;

// The host keeps every document it receives: forget them now and then,
// outside the measured time.
void ForgetRecords(benchmark::State& state, int64_t& calls) {
  if (++calls % 1000 != 0) return;
  state.PauseTiming();
  gServer->host.ClearRecords();
  state.ResumeTiming();
}

void BM_StatusAnswer(benchmark::State& state) {
  int64_t calls = 0;
  for (auto _ : state) {
    gServer->Send(kStatusRequest);
    ForgetRecords(state, calls);
  }
}

void BM_Open(benchmark::State& state) {
  int64_t calls = 0;
  for (auto _ : state) {
    gServer->Open();
    ForgetRecords(state, calls);
  }
}

BENCHMARK(BM_StatusAnswer)->Name("idle/answer")->UseRealTime();
BENCHMARK(BM_Open)->Name("idle/open")->UseRealTime();
BENCHMARK(BM_StatusAnswer)->Name("busy/answer")->UseRealTime();
BENCHMARK(BM_Open)->Name("busy/open")->UseRealTime();

// Keeps each run's time per call besides printing it.
class CRecordingReporter : public benchmark::ConsoleReporter {
 public:
  CRecordingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        seconds[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  CannedServer server;
  gServer = &server;
  server.host.SetThreshold(25);
  server.ExpectQuietSystem();
  server.host.Expect(kHung).Hangs();
  server.host.RefuseUnexpectedQuietly();
  server.Start();

  CRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter, "^idle/");

  // The worker takes a Samba request and stays in its first program.
  server.Send(kSambaRequest);
  if (!server.WaitForRun(kHung)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter, "^busy/");
  // The answered requests wait behind the held one; they change nothing.
  nk::TheStorageManager().TakePendingMessages();
  server.host.EndHungPrograms(1);
  server.Close();
  benchmark::Shutdown();

  std::printf("\nbusy worker against an idle one (time per call):\n");
  for (const char* call : {"answer", "open"}) {
    double idle = reporter.seconds[std::string("idle/") + call + "/real_time"];
    double busy = reporter.seconds[std::string("busy/") + call + "/real_time"];
    std::printf("  %-7s idle %9.1f us, busy %9.1f us: %.2fx\n", call, idle * 1e6, busy * 1e6,
                idle > 0 ? busy / idle : 0.0);
  }
  return 0;
}
