// Soak: the module in one process with the test host for thousands of
// refresh cycles and request rounds, printing its memory (resident set and
// the C allocator's bytes in use) at intervals; then the reference host
// nkhost serving thousands of requests with stand-in programs, printing how
// many file descriptors it holds. Ends with a verdict for each and exits 1
// when memory grew or a descriptor leaked.
//
//   soak [--pieces N] [--requests N] [--nkhost PATH] [--module PATH]
//
// --pieces: pieces of work of the worker (each refresh cycle and each request
// with its refresh counts one; default 5000). --requests: requests sent
// through nkhost (default 2000; 0 skips that part). nkhost and the module
// are looked for in the build tree beside this program by default.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ipc/pause.h"
#include "manager/module_runtime.h"
#include "manager/storage_manager.h"
#include "tests/unit/manager_server.h"

namespace {

using nk::testing::CannedServer;

struct Memory {
  long rssKiB = 0;
  long heapKiB = 0;  // bytes the C allocator has handed out and not got back
};

Memory Measure() {
  Memory m;
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  m.rssKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 info = mallinfo2();
  m.heapKiB = static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#else
  struct mallinfo info = mallinfo();
  m.heapKiB = (static_cast<long>(info.uordblks) + info.hblkhd) / 1024;
#endif
  return m;
}

const char* const kRequests[] = {
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
    "</NetworkStorage></Zorv>",
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"0\"/>"
    "<Volume ID=\"2\" Disk=\"3\" Type=\"2\" AllowedAddress=\"10.0.0.7\"/></NetworkStorage></Zorv>",
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Global><Samba><Set Name=\"workgroup\" "
    "Value=\"ARCHIVE\"/></Samba><tgt><Set Name=\"MaxRecvDataSegmentLength\" Value=\"65536\"/>"
    "</tgt></Global></NetworkStorage></Zorv>",
    "<Zorv Delta=\"0\"><Servers/></Zorv>",
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"2\" Disk=\"3\" Type=\"4\" "
    "AllowedAddress=\"10.0.0.1\"/><Disk ID=\"3\" Volumes=\"9\"/></NetworkStorage></Zorv>",
};

const char kWithdrawal[] =
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" "
    "Type=\"0\"/></NetworkStorage></Zorv>";

// The module with the test host: refreshes without pause between requests.
bool SoakModule(uint32_t pieces) {
  nk::SetPauseHandlerForTests([](std::chrono::milliseconds) {});
  CannedServer server;
  server.host.RefuseUnexpectedQuietly();
  server.host.SetThreshold(25);
  server.ExpectQuietSystem();
  nk::testing::WriteText(server.directory.path() + "/tavrin.xml",
                         "<Tavrin><SerialNumber value=\"ABC123\"/></Tavrin>");
  nk::StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(1));
  server.Start();

  std::printf("module with the test host: %u pieces of work\n", pieces);
  std::printf("%10s %10s %10s %12s\n", "pieces", "requests", "RSS KiB", "heap KiB");
  std::vector<Memory> samples;
  const uint32_t step = std::max<uint32_t>(pieces / 20, 1);
  uint32_t requests = 0;
  uint32_t nextSample = step;
  auto start = std::chrono::steady_clock::now();
  for (uint32_t done = 1; done < pieces;) {
    const char* text = kRequests[requests % (sizeof kRequests / sizeof kRequests[0])];
    server.Send(text);
    ++requests;
    done = nk::TheStorageManager().workDone.load();
    if (done >= nextSample || done >= pieces) {
      nextSample = done + step;
      server.host.ClearRecords();  // the host's own records are not the module's memory
      Memory m = Measure();
      samples.push_back(m);
      std::printf("%10u %10u %10ld %12ld\n", done, requests, m.rssKiB, m.heapKiB);
    }
    // Let some quiet-time refreshes run between requests.
    server.WaitForWork(done + 2, std::chrono::seconds(60));
    done = nk::TheStorageManager().workDone.load();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.Close();
  nk::SetPauseHandlerForTests(nullptr);

  // Flat: after the first quarter (warm-up: caches, the first documents),
  // the heap in use grows by less than 256 KiB and 5 %.
  size_t warm = samples.size() / 4;
  long low = samples[warm].heapKiB, last = samples.back().heapKiB;
  long high = low;
  for (size_t i = warm; i < samples.size(); ++i) high = std::max(high, samples[i].heapKiB);
  bool flat = high - low < 256 && (high - low) * 20 < low;
  std::printf(
      "%u requests, %.1f s; heap in use after warm-up %ld KiB, at most %ld KiB, at the "
      "end %ld KiB: %s\n",
      requests, seconds, low, high, last, flat ? "FLAT" : "GROWS");
  return flat;
}

// ---- nkhost ----

void Program(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

int CountDescriptors(pid_t pid) {
  int count = 0;
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// The fewest descriptors nkhost holds within a second (programs in flight
// hold some for a moment).
int QuietDescriptors(pid_t pid) {
  int fewest = CountDescriptors(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fewest = std::min(fewest, CountDescriptors(pid));
  }
  return fewest;
}

bool SoakNkhost(const std::string& nkhost, const std::string& module, int requests) {
  // Every program and script the module may ask for is a stand-in that
  // prints nothing (a server without slot disks): nothing on this machine
  // is read or changed.
  std::string work =
      (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("nk-soak-%%%%%%"))
          .string();
  boost::filesystem::create_directories(work + "/scripts");
  boost::filesystem::create_directories(work + "/bin");
  for (const char* script : {"nkmount.sh", "nkstat.sh", "targetsconfigurator.sh",
                             "networkstorage_nkfstab.sh", "nksmb.sh", "nkexports.sh", "rmfs.sh"}) {
    Program(work + "/scripts/" + script, "exit 0\n");
  }
  for (const char* tool :
       {"parted", "lsblk", "tgt-admin", "mkfs.ext4", "fuser", "mount", "umount", "tgtadm",
        "lsb_release", "service", "exportfs", "findmnt", "blkid", "tgtd", "smbd"}) {
    Program(work + "/bin/" + tool, "echo x >>" + work + "/runs\necho stand-in\nexit 0\n");
  }
  Program(work + "/bin/findmnt", "echo x >>" + work + "/runs\necho /dev/nk-soak-root\nexit 0\n");
  nk::testing::WriteText(work + "/tavrin.xml", "<T><SerialNumber value=\"ABC\"/></T>");

  int input[2];
  if (pipe(input) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    setenv("PATH", (work + "/bin:/usr/bin:/bin").c_str(), 1);
    execl(nkhost.c_str(), nkhost.c_str(), "-m", module.c_str(), "-C", work.c_str(),
          "--quiet-period", "20", "serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  auto send = [&](const std::string& line) {
    std::string text = line + "\n";
    return write(input[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };

  std::printf("\nnkhost serving %d requests (stand-in programs)\n", requests);
  std::printf("%10s %14s\n", "requests", "descriptors");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up
  const int batch = std::max(requests / 10, 1);
  std::vector<int> counts;
  bool ok = true;
  for (int sent = 0; sent < requests && ok;) {
    for (int i = 0; i < batch && sent < requests; ++i, ++sent) {
      // Requests whose outcome nkhost can see without a disk: each ends in
      // a refresh of the module.
      ok = ok && send(sent % 2 == 0 ? kWithdrawal : "status");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    counts.push_back(QuietDescriptors(pid));
    std::printf("%10d %14d\n", sent, counts.back());
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::printf("nkhost ended early (status %d)\n", status);
      ok = false;
    }
  }
  // Let nkhost work through what is still queued: until its programs have
  // stopped for a second (two minutes at most).
  auto countRuns = [&] {
    std::ifstream runs(work + "/runs");
    std::string line;
    long n = 0;
    while (std::getline(runs, line)) ++n;
    return n;
  };
  for (int i = 0, still = 0; i < 1200 && still < 10; ++i) {
    long before = countRuns();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    still = countRuns() == before ? still + 1 : 0;
  }
  counts.push_back(QuietDescriptors(pid));
  std::printf("%10s %14d\n", "idle", counts.back());
  close(input[1]);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("programs nkhost ran for the module: %ld\n", countRuns());
  boost::system::error_code ignored;
  boost::filesystem::remove_all(work, ignored);
  bool flat = ok && counts.size() >= 2 && counts.back() <= counts.front();
  std::printf("descriptors after the first batch %d, once idle after the last %d: %s\n",
              counts.empty() ? -1 : counts.front(), counts.empty() ? -1 : counts.back(),
              flat ? "NO LEAK" : "LEAK");
  return flat;
}

std::string Beside(const char* self, const std::string& relative) {
  boost::system::error_code error;
  boost::filesystem::path path = boost::filesystem::canonical("/proc/self/exe", error);
  if (error) path = self;
  return (path.parent_path() / relative).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t pieces = 5000;
  int requests = 2000;
  std::string nkhost = Beside(argv[0], "../nkhost/nkhost");
  std::string module = Beside(argv[0], "../libnetworkstorage.so");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--pieces") {
      pieces = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (name == "--requests") {
      requests = std::atoi(argv[i + 1]);
    } else if (name == "--nkhost") {
      nkhost = argv[i + 1];
    } else if (name == "--module") {
      module = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  bool ok = SoakModule(pieces);
  if (requests > 0) {
    if (access(nkhost.c_str(), X_OK) != 0 || access(module.c_str(), R_OK) != 0) {
      std::printf("\nnkhost or the module not found (%s, %s): descriptor check skipped\n",
                  nkhost.c_str(), module.c_str());
    } else {
      ok = SoakNkhost(nkhost, module, requests) && ok;
    }
  }
  std::printf("\nverdict: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
