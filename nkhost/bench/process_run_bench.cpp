// One program run through the module and this host (execution request,
// start, output, end, as the module's process client sees it) against a bare
// posix_spawn, read and waitpid of the same program, measured side by side:
// the two kinds of run alternate, so that both see the same machine.
//
//   nkhost_bench [RUNS_TRUE [RUNS_PRINTER]]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the program; the copies that dup2 makes as 1
  // and 2 lose the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<char*> argv;
  // The pointers lead into arguments, which outlives the spawn.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  // As long as the parent holds a write end, read would never report the end of the stream.
  close(out[1]);
  close(err[1]);
  std::string text[2];
  bool open[2] = {true, true};
  int fds[2] = {out[0], err[0]};
  std::vector<char> buffer(NK_CHANNEL_MAX_PAYLOAD);
  while (open[0] || open[1]) {
    // poll skips negative descriptors, so a stream that has ended no longer wakes the loop.
    struct pollfd wait[2] = {{open[0] ? fds[0] : -1, POLLIN, 0},
                             {open[1] ? fds[1] : -1, POLLIN, 0}};
    poll(wait, 2, -1);
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read then returns 0 and marks the stream as
      // ended.
      if (!open[i] || wait[i].revents == 0) continue;
      ssize_t count = read(fds[i], buffer.data(), buffer.size());
      if (count <= 0) {
        open[i] = false;
      } else {
        text[i].append(buffer.data(), static_cast<size_t>(count));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status;
  // Waiting only after both streams have ended keeps the program from blocking on a full pipe that
  // nobody reads.
  waitpid(pid, &status, 0);
  if (status != 0) std::abort();
  return text[0].size();
}

// The whole round trip: the module's request reaches Callback, gService runs the program, and
// Deliver brings output and end back to the client. A non-zero status aborts the benchmark, as in
// the other two kinds of run.
size_t HostedRun(const std::vector<std::string>& arguments) {
  nk::ipc::ClientPtr client = nk::ipc::RunCommand(arguments, nk::ipc::kRunTool);
  int32_t status = client->WaitForExit();
  if (status != 0) std::abort();
  return client->GetOutput(0).size();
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

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// Times the three kinds of run in turn and prints one table row. The parameter bytes is the
// standard output expected of each run; a mismatch ends the benchmark, since times for lost output
// would mean nothing.
void Measure(const char* name, const std::vector<std::string>& argv, int runs, size_t bytes,
             CProcessService& direct) {
  // A few unmeasured runs of each kind first.
  for (int i = 0; i < 3; ++i) {
    BareRun(argv);
    HostedRun(argv);
    DirectHostRun(direct, argv);
  }
  std::vector<double> bare, hosted, host;
  for (int i = 0; i < runs; ++i) {
    // Each time stamp ends one run and starts the next, so the three intervals adjoin.
    auto t0 = Clock::now();
    size_t got = BareRun(argv);
    auto t1 = Clock::now();
    size_t hostedGot = HostedRun(argv);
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
  }
  std::printf("%-16s %5d %10.3f %10.3f %6.2fx %10.3f %6.2fx %10.3f %10.3f %6.2fx\n", name, runs,
              Median(bare), Median(hosted), Median(hosted) / Median(bare), Median(host),
              Median(host) / Median(bare), Mean(bare), Mean(hosted), Mean(hosted) / Mean(bare));
}

}  // namespace

// The service and gService come first, then Load, because the module reaches the host through
// Callback. The direct service has its own delivery function and bypasses the module.
int main(int argc, char** argv) {
  int runsTrue = argc > 1 ? std::atoi(argv[1]) : 500;
  int runsPrinter = argc > 2 ? std::atoi(argv[2]) : 40;

  nk::nkhost::CLogSink log;
  log.SetThreshold(1000);
  nk::nkhost::CActivity activity;
  CProcessService service(Deliver, CProcessService::Settings(), log, activity);
  gService = &service;
  HostLoadArgs load;
  std::memset(&load, 0, sizeof load);
  load.callback = Callback;
  unsigned char descriptor[NK_DESCRIPTOR_SIZE] = {};
  Load(&load, descriptor);

  // 10 MB of text lines for the printer.
  char path[] = "/tmp/nkhost-bench-XXXXXX";
  // mkstemp writes the final name into path, which is why it is a writable array.
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  std::string line = "0123456789 the quick brown fox jumps over the lazy dog 0123456789 ...\n";
  // The line has 70 bytes, so the loop stops at 142857 lines, or 9999990 bytes, the last whole
  // line within the limit.
  std::string text;
  while (text.size() + line.size() <= 10 * 1000 * 1000) text += line;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
  close(fd);

  CProcessService direct(DeliverDirect, CProcessService::Settings(), log, activity);
  std::printf(
      "Milliseconds per run (median, and mean where said). bare: posix_spawn, read and\n"
      "waitpid; module: RunCommand, WaitForExit and GetOutput through this host;\n"
      "host: the host's process service alone, answers into a buffer.\n");
  std::printf("%-16s %5s %10s %10s %7s %10s %7s %10s %10s %7s\n", "program", "runs", "bare",
              "module", "ratio", "host", "ratio", "bare mean", "mod. mean", "ratio");
  // This program prints nothing, so the row shows the cost of starting and ending a run; the next
  // one is dominated by moving output.
  Measure("/bin/true", {"/bin/true"}, runsTrue, 0, direct);
  Measure("/bin/cat 10 MB", {"/bin/cat", path}, runsPrinter, text.size(), direct);
  unlink(path);

  ReplyBlock reply;
  // The module is closed while the service behind its callback still exists; the services shut
  // down afterwards.
  Close(nullptr, &reply);
  service.Shutdown();
  direct.Shutdown();
  return 0;
}
