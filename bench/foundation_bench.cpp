// Costs of the foundation: reading program output line by line, sending log
// lines, and one program run through the channel and the in-process host.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>

#include "host/log.h"
#include "ipc/client.h"
#include "tests/support/test_host.h"

extern "C" void* __libc_malloc(size_t size);

// Counts every allocation made through malloc (operator new included).
static std::atomic<long> gAllocations{0};
extern "C" void* malloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

using nk::testing::TestHost;

std::string Lines(long count) {
  std::string text;
  text.reserve(static_cast<size_t>(count) * 64);
  std::string line(63, 'x');
  line.push_back('\n');
  for (long i = 0; i < count; ++i) text += line;
  return text;
}

// One program printing N lines of 64 bytes, delivered in 64 KiB messages and
// read line by line while they arrive.
void BM_ReadLineScaling(benchmark::State& state) {
  long count = state.range(0);
  std::string text = Lines(count);
  TestHost host;
  host.Expect({"printer"}).Prints(text).InPieces(65520).Always();
  text.clear();
  text.shrink_to_fit();
  for (auto _ : state) {
    nk::ipc::ClientPtr process = nk::ipc::RunCommand({"printer"}, nk::ipc::kRunTool);
    std::string line;
    long read = 0;
    while (process->ReadLine(0, line)) ++read;
    if (read != count) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReadLineScaling)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_GetOutput(benchmark::State& state) {
  long count = state.range(0);
  TestHost host;
  host.Expect({"printer"}).Prints(Lines(count)).InPieces(65520).Always();
  for (auto _ : state) {
    nk::ipc::ClientPtr process = nk::ipc::RunCommand({"printer"}, nk::ipc::kRunTool);
    benchmark::DoNotOptimize(process->GetOutput(0).size());
  }
  state.SetBytesProcessed(state.iterations() * count * 64);
}
BENCHMARK(BM_GetOutput)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A sent log line: threshold query, formatting on the stack, the line itself.
void BM_LogLine(benchmark::State& state) {
  TestHost host;
  long before = gAllocations.load();
  long lines = 0;
  for (auto _ : state) {
    nk::Log(nk::kLogFailure, "Failed to execute '%s'. Error code: %d", "scripts/nkmount.sh", 2);
    ++lines;
    if (lines % 4096 == 0) {
      state.PauseTiming();
      host.ClearRecords();
      state.ResumeTiming();
    }
  }
  // The test host itself keeps a copy of every line; what counts is the
  // module's side, measured separately below.
  state.counters["allocs/line(host incl.)"] =
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(lines);
}
BENCHMARK(BM_LogLine);

// The module's own allocations for one sent line, with a host that keeps
// nothing.
int32_t SilentHost(const HostRequest* request, HostResult* result) {
  if (request->kind == NK_KIND_LOG && request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) {
    result->value = -1;
  }
  return 0;
}
void BM_LogLineModuleAllocations(benchmark::State& state) {
  HostLoadArgs args = {};
  args.callback = &SilentHost;
  unsigned char descriptor[NK_DESCRIPTOR_SIZE] = {};
  Load(&args, descriptor);
  long before = gAllocations.load();
  long lines = 0;
  for (auto _ : state) {
    nk::Log(nk::kLogFailure, "Failed to execute '%s'. Error code: %d", "scripts/nkmount.sh", 2);
    ++lines;
  }
  state.counters["allocs/line"] =
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(lines);
}
BENCHMARK(BM_LogLineModuleAllocations);

// One program run: start, a line of output, end.
void BM_ProgramRun(benchmark::State& state) {
  TestHost host;
  host.Expect({"true"}).Prints("ok\n").Always();
  long runs = 0;
  for (auto _ : state) {
    nk::ipc::ClientPtr process = nk::ipc::RunCommand({"true"}, nk::ipc::kRunTool);
    benchmark::DoNotOptimize(process->WaitForExit());
    if (++runs % 4096 == 0) {
      state.PauseTiming();
      host.ClearRecords();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ProgramRun)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
