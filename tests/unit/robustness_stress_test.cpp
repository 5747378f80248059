// Concurrency of the whole module, meant for the ThreadSanitizer build: many
// request threads send messages (control code 2) while the worker refreshes
// without pause and carries the requests out, the host's channel thread
// delivers program output in small pieces, and further channel threads send
// stray messages (control code 4). The module is closed at a random moment:
// while a program runs, while the worker waits for work, with messages queued,
// right after control code 1 was called, or in the middle of it all. Close must return every time
// and the worker must be gone after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/host_interface.h"
#include "ipc/channel.h"
#include "ipc/pause.h"
#include "manager/module_runtime.h"
#include "manager/storage_manager.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace {

using testing::Argv;
using testing::CannedServer;

const char* const kRequests[] = {
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
    "</NetworkStorage></Zorv>",
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"2\" Disk=\"3\" Type=\"0\"/>"
    "<Volume ID=\"1\" Disk=\"3\" Type=\"2\" AllowedAddress=\"10.0.0.7\"/></NetworkStorage></Zorv>",
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Global><Samba><Set Name=\"workgroup\" "
    "Value=\"ARCHIVE\"/></Samba></Global></NetworkStorage></Zorv>",
    "<Zorv Delta=\"0\"><Servers/></Zorv>",
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"2\" Disk=\"3\" Type=\"4\" "
    "AllowedAddress=\"10.0.0.1\"/></NetworkStorage></Zorv>",
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Volumes=\"0\"/>"
    "</NetworkStorage></Zorv>",
    "<Zorv Delta=\"1\"><NetworkStorage",  // does not parse
};

const char kOtherModule[] =
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"7\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
    "</NetworkStorage></Zorv>";

enum CloseMoment {
  kDuringProgram,    // a program of a request never ends by itself
  kDuringIdleWait,   // the worker waits for requests
  kWithQueue,        // requests pile up behind a hung program
  kRightAfterStart,  // control code 1 has just been called
  kWhileBusy,        // the worker refreshes and carries requests out
  kMoments,
};

void Ioctl(int32_t code, const void* data, size_t length) {
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  request.code = code;
  request.data = data;
  request.length = static_cast<int32_t>(length);
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  IOCTL(&request, &reply);
}

void CloseModule() {
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  ::Close(nullptr, &reply);
}

// A channel message of the host for an id near the ones the module uses.
void StrayMessage(std::mt19937& random) {
  unsigned char message[40];
  ChannelHeader header;
  header.id = (NK_MODULE_ID << 4) | (random() % 4096);
  header.type = 1 + random() % 6;
  header.value = 0;
  size_t size = 16 + random() % 24;
  header.size = static_cast<uint32_t>(size);
  std::memcpy(message, &header, sizeof header);
  for (size_t i = 16; i < size; ++i) message[i] = "ab\r\n x"[random() % 6];
  // Only output reaches a live client: an end or a start would change what
  // the module's own program reported.
  if (header.type > 2 && ipc::CChannel::Instance().HasId(header.id)) return;
  Ioctl(NK_IOCTL_CHANNEL_DATA, message, size);
}

class Round {
 public:
  Round(CloseMoment moment, uint32_t seed) : moment_(moment), random_(seed) {
    SetPauseHandlerForTests([](std::chrono::milliseconds) { std::this_thread::yield(); });
    testing::TestHost& host = server_.host;
    host.RefuseUnexpectedQuietly();
    // The slot disk's listing arrives in small pieces, as a busy host sends it.
    host.Expect({"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"})
        .ReplaysCapture("lsblk-two-parts-settled")
        .InPieces(7)
        .Always();
    if (moment_ == kDuringProgram || moment_ == kWithQueue) {
      host.Expect(kHung).Hangs().Always();
    }
    // Mounting volume 1, the first step of publishing it.
    host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(0).Always();
    host.Expect({"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk",
                 "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4",
                 "relatime,errors=remount-ro,nofail", "0", "2"})
        .Exits(0)
        .Always();
    host.Expect({"dumpe2fs", "-h", "/dev/disk/by-slot/3-part1"})
        .ReplaysCapture("../health/dumpe2fs-clean")
        .Always();
    host.Expect({"scripts/networkstorage_nkfstab.sh", "rename", "/etc/fstab.nk", "/etc/fstab"})
        .Exits(0)
        .Always();
    host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/3.1"}).Exits(0).Always();
    server_.ExpectQuietSystem();
    // Without a request the worker refreshes as fast as it can; waiting for
    // an idle worker needs a long quiet period.
    StorageManager::SetIdlePeriodForTests(moment_ == kDuringIdleWait
                                              ? std::chrono::milliseconds(3600 * 1000)
                                              : std::chrono::milliseconds(1));
  }
  ~Round() { SetPauseHandlerForTests(nullptr); }

  void Play() {
    std::atomic<bool> stop{false};
    worker_ = std::thread([] { Ioctl(NK_IOCTL_START, nullptr, 0); });
    if (moment_ == kRightAfterStart) {
      if (random_() % 2 == 0) std::this_thread::yield();
      CloseModule();
      worker_.join();
      return;
    }
    server_.WaitForWork(1);

    std::vector<std::thread> threads;
    const int requesters = moment_ == kDuringIdleWait ? 0 : 4;
    for (int t = 0; t < requesters; ++t) {
      uint32_t seed = random_();
      threads.emplace_back([this, seed, &stop] {
        std::mt19937 random(seed);
        for (int i = 0; i < 40 && !stop.load(); ++i) {
          const char* text = kRequests[random() % (sizeof kRequests / sizeof kRequests[0])];
          Ioctl(NK_IOCTL_XML_REQUEST, text, std::strlen(text));
          if (random() % 3 == 0) std::this_thread::yield();
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      uint32_t seed = random_();
      threads.emplace_back([seed, &stop] {
        std::mt19937 random(seed);
        while (!stop.load()) {
          StrayMessage(random);
          std::this_thread::yield();
        }
      });
    }

    switch (moment_) {
      case kDuringProgram:
        server_.WaitForRun(kHung);
        break;
      case kWithQueue: {
        server_.WaitForRun(kHung);
        // Requests without a preview are queued at once behind the hung one
        // (so are the others, answered from the worker's last completed step).
        for (const char* text : {kRequests[3], kOtherModule, kRequests[3]}) {
          Ioctl(NK_IOCTL_XML_REQUEST, text, std::strlen(text));
        }
        EXPECT_NE(TheStorageManager().QueuedMessageCount(), 0u);
        break;
      }
      case kDuringIdleWait:
        std::this_thread::sleep_for(std::chrono::microseconds(random_() % 3000));
        break;
      case kWhileBusy:
        std::this_thread::sleep_for(std::chrono::microseconds(random_() % 30000));
        break;
      default:
        break;
    }
    CloseModule();
    EXPECT_FALSE(TheStorageManager().workerRunning.load());
    stop = true;
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    worker_.join();
    // Requests after Close are taken without harm.
    Ioctl(NK_IOCTL_XML_REQUEST, kRequests[0], std::strlen(kRequests[0]));
  }

 private:
  const Argv kHung = {"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"};
  CloseMoment moment_;
  std::mt19937 random_;
  CannedServer server_;
  std::thread worker_;
};

TEST(RobustnessStress, CloseAtRandomMomentsWhileRequestsAndOutputArrive) {
  for (uint32_t round = 0; round < 100; ++round) {
    CloseMoment moment = static_cast<CloseMoment>(round % kMoments);
    SCOPED_TRACE("round " + std::to_string(round) + ", close moment " +
                 std::to_string(static_cast<int>(moment)));
    Round(moment, 0x5eed0000u + round).Play();
  }
}

}  // namespace
}  // namespace nk
