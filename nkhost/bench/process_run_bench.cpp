// One program run through the module and this host (execution request,
// start, output, end, the output taken as the module takes it: TakeOutput)
// against a bare posix_spawn, read and waitpid of the same program, measured
// side by side: the kinds of run alternate, so that all see the same machine.
//
//   nkhost_bench [RUNS_TRUE [RUNS_PRINTER]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/spawn.h"
#include "host/host_interface.h"
#include "ipc/client.h"
#include "nkhost/activity.h"
#include "nkhost/execute_request.h"
#include "nkhost/log_sink.h"
#include "nkhost/process_service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nk::nkhost::CProcessService;

// Callback uses this without a null check, so main sets it before it calls Load.
CProcessService* gService = nullptr;

// The host callback: channel messages go to the process service; log lines
// are not wanted.
int32_t Callback(const HostRequest* request, HostResult* result) {
  if (request->kind == NK_KIND_LOG && request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) {
    result->value = 1000;
    return 0;
  }
  if (request->kind == NK_KIND_CHANNEL) {
    nk::nkhost::ExecuteRequest execute;
    std::string error;
    // A request that does not parse is never submitted; either failure is answered with -1.
    bool taken = nk::nkhost::ParseExecuteRequest(request->data, request->length, execute, error) &&
                 gService->Submit(std::move(execute));
    result->value = taken ? 0 : -1;
    return taken ? 0 : -1;
  }
  result->value = 0;
  return 0;
}

// Carries the service's answers back into the module through IOCTL. Word 3 of the reply tells the
// outcome, 0 meaning accepted.
bool Deliver(const void* message, uint32_t size) {
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  request.code = NK_IOCTL_CHANNEL_DATA;
  request.length = static_cast<int32_t>(size);
  request.data = message;
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  IOCTL(&request, &reply);
  return reply.word[3] == 0;
}

// posix_spawn with the same plumbing as the host (stdin /dev/null, both
// streams into pipes, read until both end), then waitpid.
size_t BareRun(const std::vector<std::string>& arguments) {
  nk::bench::SpawnResult run = nk::bench::Spawn(arguments);
  if (!run.started || run.status != 0) std::abort();
  return run.out.size();
}

// take: the output moved out of the client (TakeOutput) instead of copied.
size_t HostedRun(const std::vector<std::string>& arguments, bool take = false) {
  nk::ipc::ClientPtr client = nk::ipc::RunCommand(arguments, nk::ipc::kRunTool);
  int32_t status = client->WaitForExit();
  if (status != 0) std::abort();
  return take ? client->TakeOutput(0).size() : client->GetOutput(0).size();
}

// The host's process service alone: its answers go into a plain buffer
// instead of the module.
struct DirectRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  bool ended = false;
  int32_t status = 0;
};
// One record serves all direct runs and message ids are not compared, so these runs must follow
// one another.
DirectRun gDirect;

// Only standard output and the end of the run are kept; other message types are dropped but still
// acknowledged.
bool DeliverDirect(const void* message, uint32_t size) {
  ChannelHeader header;
  std::memcpy(&header, message, sizeof header);
  std::lock_guard<std::mutex> lock(gDirect.mutex);
  if (header.type == NK_MSG_STDOUT) {
    // The payload follows the header directly, so its length is the message size less the header.
    gDirect.out.append(static_cast<const char*>(message) + sizeof header, size - sizeof header);
  } else if (header.type == NK_MSG_ENDED || header.type == NK_MSG_START_FAILED) {
    gDirect.ended = true;
    gDirect.status = header.value;
    gDirect.changed.notify_all();
  }
  return true;
}

size_t DirectHostRun(CProcessService& service, const std::vector<std::string>& arguments) {
  {
    std::lock_guard<std::mutex> lock(gDirect.mutex);
    // Swapping frees the memory, which clear() need not do. Each run thus grows its buffer anew,
    // as BareRun does with its fresh strings.
    std::string().swap(gDirect.out);
    // Must be reset before Submit, or the wait below would return at once on the previous run's
    // end.
    gDirect.ended = false;
  }
  nk::nkhost::ExecuteRequest request;
  request.id = 1;
  request.argv = arguments;
  service.Submit(request);
  std::unique_lock<std::mutex> lock(gDirect.mutex);
  // The predicate also covers a program that ended before the wait began.
  gDirect.changed.wait(lock, [] { return gDirect.ended; });
  if (gDirect.status != 0) std::abort();
  return gDirect.out.size();
}

// Takes a copy because it sorts. For 3, 1, 2 and 10 it averages the middle two, 2 and 3, to 2.5.
// There must be at least one value.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Measure(const char* name, const std::vector<std::string>& argv, int runs, size_t bytes,
             CProcessService& direct) {
  // A few unmeasured runs of each kind first.
  for (int i = 0; i < 3; ++i) {
    BareRun(argv);
    HostedRun(argv, true);
    DirectHostRun(direct, argv);
  }
  std::vector<double> bare, hosted, host, hostedPairs, hostPairs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    size_t got = BareRun(argv);
    auto t1 = Clock::now();
    size_t hostedGot = HostedRun(argv, true);
    auto t2 = Clock::now();
    size_t directGot = DirectHostRun(direct, argv);
    auto t3 = Clock::now();
    if (got != bytes || hostedGot != bytes || directGot != bytes) {
      std::fprintf(stderr, "%s: %zu, %zu and %zu bytes, expected %zu\n", name, got, hostedGot,
                   directGot, bytes);
      std::exit(1);
    }
    bare.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    hosted.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    host.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    hostedPairs.push_back(hosted.back() / bare.back());
    hostPairs.push_back(host.back() / bare.back());
  }
  std::printf("%-16s %5d %10.3f %10.3f %6.2fx %6.2fx %10.3f %6.2fx %6.2fx\n", name, runs,
              Median(bare), Median(hosted), Median(hosted) / Median(bare), Median(hostedPairs),
              Median(host), Median(host) / Median(bare), Median(hostPairs));
}

// The module loaded with this host's process service running its programs;
// Close and the service's shutdown when it goes.
class CHostedModule {
 public:
  CHostedModule() : service_(Deliver, CProcessService::Settings(), log_, activity_) {
    log_.SetThreshold(1000);
    gService = &service_;
    HostLoadArgs load;
    std::memset(&load, 0, sizeof load);
    load.callback = Callback;
    unsigned char descriptor[NK_DESCRIPTOR_SIZE] = {};
    Load(&load, descriptor);
  }
  ~CHostedModule() {
    ReplyBlock reply;
    Close(nullptr, &reply);
    service_.Shutdown();
  }
  CHostedModule(const CHostedModule&) = delete;
  CHostedModule& operator=(const CHostedModule&) = delete;
  nk::nkhost::CLogSink& log() { return log_; }
  nk::nkhost::CActivity& activity() { return activity_; }

 private:
  nk::nkhost::CLogSink log_;
  nk::nkhost::CActivity activity_;
  CProcessService service_;
};

// Peak memory of one run of the printer in a process of its own: bare, or
// through the module and this host with the output copied (GetOutput) or
// moved out (TakeOutput). Exits with the run's status.
int PeakChild(const std::string& mode, const std::string& file) {
  std::vector<std::string> argv = {"/bin/cat", file};
  if (mode == "bare") return BareRun(argv) > 0 ? 0 : 1;
  CHostedModule hosted;
  return HostedRun(argv, mode == "take") > 0 ? 0 : 1;
}

// Peak resident memory in MiB of one child run, from the kernel's account.
// A process started with posix_spawn begins with the memory of the process
// that started it (until its exec), and the kernel's peak counts that: so
// every child is started by a small process of its own (--peaks), never by
// the benchmark after its large runs.
int RunSelf(const std::vector<std::string>& arguments, struct rusage* usage) {
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copy) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  struct rusage ignored;
  if (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) != pid) std::abort();
  return status;
}

double PeakOfChild(const char* self, const char* mode, const std::string& file) {
  struct rusage usage;
  if (RunSelf({self, "--peak", mode, file}, &usage) != 0) std::abort();
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void MeasurePeak(const char* self, const std::string& file, size_t bytes, int rounds) {
  std::vector<double> bare, copied, taken;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(PeakOfChild(self, "bare", file));
    copied.push_back(PeakOfChild(self, "copy", file));
    taken.push_back(PeakOfChild(self, "take", file));
  }
  std::printf(
      "\nPeak resident memory of one run of /bin/cat printing %zu MB, in a process of its\n"
      "own (MiB, median of %d): bare; through the module and this host with GetOutput\n"
      "(a copy) and with TakeOutput (moved out).\n",
      (bytes + 500000) / 1000000, rounds);
  std::printf("%-16s %10s %10s %7s %10s %7s\n", "program", "bare", "GetOutput", "ratio",
              "TakeOutput", "ratio");
  std::printf("%-16s %10.1f %10.1f %6.2fx %10.1f %6.2fx\n", "/bin/cat 100 MB", Median(bare),
              Median(copied), Median(copied) / Median(bare), Median(taken),
              Median(taken) / Median(bare));
}

// A file of text lines of about the given size; its path.
std::string TextFile(size_t size, size_t& written) {
  char path[] = "/tmp/nkhost-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::exit(1);
  std::string line = "0123456789 the quick brown fox jumps over the lazy dog 0123456789 ...\n";
  std::string text;
  while (text.size() + line.size() <= 1000 * 1000) text += line;
  written = 0;
  while (written + text.size() <= size) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
    written += text.size();
  }
  close(fd);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return PeakChild(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "--peaks") == 0) {
    MeasurePeak(argv[0], argv[2], std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));
    return 0;
  }
  int runsTrue = argc > 1 ? std::atoi(argv[1]) : 500;
  int runsPrinter = argc > 2 ? std::atoi(argv[2]) : 20;
  int roundsPeak = argc > 3 ? std::atoi(argv[3]) : 3;

  size_t printedBytes = 0;
  const std::string printed = TextFile(100 * 1000 * 1000, printedBytes);
  {
    CHostedModule hosted;
    CProcessService direct(DeliverDirect, CProcessService::Settings(), hosted.log(),
                           hosted.activity());
    std::printf(
        "Milliseconds per run (medians). bare: posix_spawn, read and waitpid; module:\n"
        "RunCommand, WaitForExit and TakeOutput through this host; host: the host's process\n"
        "service alone, answers into a buffer. Ratios: of the medians, and the median of the\n"
        "ratios pair by pair (the kinds of run alternate).\n");
    std::printf("%-16s %5s %10s %10s %7s %7s %10s %7s %7s\n", "program", "runs", "bare", "module",
                "ratio", "pairs", "host", "ratio", "pairs");
    Measure("/bin/true", {"/bin/true"}, runsTrue, 0, direct);
    Measure("/bin/cat 100 MB", {"/bin/cat", printed}, runsPrinter, printedBytes, direct);
    direct.Shutdown();
  }
  // Each peak is read in a process of its own, whatever ran before.
  std::fflush(stdout);
  if (roundsPeak > 0 && RunSelf({argv[0], "--peaks", printed, std::to_string(printedBytes),
                                 std::to_string(roundsPeak)},
                                nullptr) != 0) {
    return 1;
  }
  unlink(printed.c_str());
  return 0;
}
