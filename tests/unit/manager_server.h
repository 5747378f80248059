// A whole server for the storage manager's end-to-end tests: the module is
// driven through its exports, the test host runs its programs from canned
// outputs, and the system paths it reads come from a fixture tree.
//
// The server: the operating system on the whole disk vdc (as findmnt prints
// it on the captured machine), a data disk vda in slot 3 with two partitions,
// and the programs the module needs in the PATH.
#ifndef NK_TESTS_UNIT_MANAGER_SERVER_H
#define NK_TESTS_UNIT_MANAGER_SERVER_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "host/host_interface.h"
#include "manager/module_runtime.h"
#include "manager/storage_manager.h"
#include "operations/disk_identity.h"
#include "tests/support/golden.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace testing {

// Replaces PATH for the length of a test.
class SearchPath {
 public:
  explicit SearchPath(const std::string& value) {
    const char* previous = std::getenv("PATH");
    had_ = previous != nullptr;
    if (had_) previous_ = previous;
    setenv("PATH", value.c_str(), 1);
  }
  ~SearchPath() {
    if (had_) {
      setenv("PATH", previous_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  SearchPath(const SearchPath&) = delete;
  SearchPath& operator=(const SearchPath&) = delete;

 private:
  bool had_ = false;
  std::string previous_;
};

// The programs that the module checks for in the PATH.
inline std::vector<std::string> RequiredPrograms() {
  return {"parted", "mkfs.ext4", "mount", "umount", "tgt-admin", "tgtd", "smbd", "exportfs"};
}

inline const char* kLsblkColumns = "TYPE,NAME,SIZE,UUID,FSTYPE,LABEL,MOUNTPOINT";

// The documents as the host received them, each under a line with its kind
// and printed with indentation for review.
inline std::string FormatDocuments(const std::vector<Document>& documents) {
  std::string text;
  for (const Document& document : documents) {
    text += "== kind " + std::to_string(document.kind) + "\n";
    tinyxml2::XMLDocument parsed;
    if (parsed.Parse(document.text.c_str(), document.text.size()) != tinyxml2::XML_SUCCESS) {
      text += "(does not parse) " + document.text + "\n";
      continue;
    }
    tinyxml2::XMLPrinter printer;
    parsed.Print(&printer);
    text += printer.CStr();
  }
  return text;
}

class CannedServer {
 public:
  explicit CannedServer(const std::vector<std::string>& programs = RequiredPrograms())
      : path_(ProgramDirectory(programs)) {
    ResetModuleForTests();
    StorageManager::SetIdlePeriodForTests(std::chrono::hours(1));
    StorageManager::SetUserLookupForTests(
        [](const std::string& name, uint32_t& uid, uint32_t& gid) {
          if (name != "admin") return false;
          uid = 1000;
          gid = 1000;
          return true;
        });
    tree.BlockDisk("vdc");
    tree.File("/dev/vda");
    blockNodes = BlockNode("/dev/vda1") && BlockNode("/dev/vda2");
    tree.Link("/dev/disk/by-slot/3", "../../vda");
    tree.Link("/dev/disk/by-slot/3-part1", "../../vda1");
    tree.Link("/dev/disk/by-slot/3-part2", "../../vda2");
    tree.File("/proc/mounts",
              "/dev/vdc / ext4 rw,relatime 0 0\n"
              "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n");
  }
  ~CannedServer() {
    Close();
    StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(0));
    StorageManager::SetUserLookupForTests(nullptr);
    ResetModuleForTests();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  // Control code 1 on a thread of its own, as the host calls it; returns once
  // start-up is over and the worker waits for requests (or at once, when
  // waitForStartUp is false).
  void Start(bool waitForStartUp = true) {
    worker_ = std::thread([] { Ioctl(NK_IOCTL_START, nullptr, 0); });
    if (waitForStartUp) WaitForWork(1);
  }

  // Open, as the host calls it before control code 1.
  void Open() {
    ReplyBlock reply;
    std::memset(&reply, 0, sizeof reply);
    ::Open(nullptr, &reply);
  }

  // Control code 2 from the calling thread (the preview is sent before it
  // returns).
  void Send(const std::string& text) { Ioctl(NK_IOCTL_XML_REQUEST, text.data(), text.size()); }

  // Sends a request the module queues, then waits until the worker has
  // finished it: a count of pieces of work would also count a refresh under
  // way or due when the request came (the slot watch's, a quiet-time one).
  bool SendAndAwait(const std::string& text,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    const uint32_t done = TheStorageManager().messagesDone.load();
    Send(text);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (TheStorageManager().messagesDone.load() <= done) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the worker did not finish the request " << text;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits until the worker has finished this many pieces of work (start-up
  // counts as one, so does each message and each quiet-time refresh).
  bool WaitForWork(uint32_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (TheStorageManager().workDone.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the worker did not finish piece " << count;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits until the module has asked the host to run argv (count times).
  bool WaitForRun(const Argv& argv, size_t count = 1,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t seen = 0;
      for (const Argv& run : host.Programs()) seen += run == argv ? 1 : 0;
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the module never ran " << FormatRuns({argv});
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Close, then waits for control code 1 to return. Without a start, Close
  // is called only when closeAlone is true.
  void Close(bool closeAlone = false) {
    if (!worker_.joinable() && !closeAlone) return;
    ReplyBlock reply;
    std::memset(&reply, 0, sizeof reply);
    ::Close(nullptr, &reply);
    if (worker_.joinable()) worker_.join();
  }

  // The programs of a whole start-up of this server with nothing published.
  // The readings of the system's configuration may be asked any number of
  // times; Reads changes what one of them prints from then on.
  void ExpectQuietSystem() {
    host.ExpectCapture("findmnt-root");
    Reads({"scripts/networkstorage_nkfstab.sh", "read"}, "");
    Reads({"tgt-admin", "-s"}, "");
    Reads({"scripts/nksmb.sh", "readconfig"}, kSmbConf);
    Reads({"exportfs", "-v"}, "");
    Reads({"scripts/targetsconfigurator.sh", "-r"}, kTargetsConf);
    Answers(Expectation({"lsblk", "-bnr", "-o", kLsblkColumns, "/dev/vda"})
                .ReplaysCapture("lsblk-two-parts-settled"));
    ExpectRunningServices();
  }

  // The services run; the start-up asks for the tool versions once.
  void ExpectRunningServices() {
    host.Expect({"service", "tgt", "status"}).ReplaysCapture("service-tgt-status").Always();
    host.Expect({"service", "smbd", "status"})
        .ReplaysCapture("service-smbd-status-running")
        .Always();
    host.Expect({"lsb_release", "-sr"}).Prints("12\n").Exits(0);
    host.ExpectCapture("tgtadm-version");
  }

  // Restoring the defaults and applying global settings fail at their first
  // script, whose messages show which of them ran.
  void ExpectFailingGlobalActions() {
    host.Expect({"scripts/targetsconfigurator.sh", "-c"}).Exits(1).Always();
    for (const char* file :
         {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"}) {
      host.Expect({"scripts/nkstat.sh", file}).Exits(1).Always();
    }
    host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(1).Always();
  }

  // From now on the program prints output and exits with 0.
  void Reads(const Argv& argv, const std::string& output) {
    Answers(Expectation(argv).Prints(output).Exits(0));
  }

  // From now on the program answers so, any number of times (the answer set
  // before for it is dropped). Safe while the worker runs programs.
  void Answers(Expectation answer) {
    auto known = reads_.find(answer.argv());
    if (known != reads_.end()) host.Retire(*known->second);
    reads_[answer.argv()] = &host.Add(answer.Always());
  }

  // The volume's filesystem is now mounted at its mount path through the
  // fstab line the module writes.
  void ShowMounted(int32_t volume) {
    std::string n = std::to_string(volume);
    tree.File("/proc/mounts", "/dev/vdc / ext4 rw,relatime 0 0\n/dev/vda" + n + " /mnt/zorv/3." +
                                  n + " ext4 rw,relatime 0 0\n");
    Reads({"scripts/networkstorage_nkfstab.sh", "read"},
          "LABEL=/mnt/zorv/3." + n + " /mnt/zorv/3." + n +
              " ext4 relatime,errors=remount-ro,nofail 0 0\n");
  }

  static constexpr const char* kSmbConf =
      "[global]\n   workgroup = WORKGROUP\n   server role = standalone server\n";
  static constexpr const char* kTargetsConf =
      "default-driver iscsi\nMaxRecvDataSegmentLength=262144\n";

  TestHost host;
  SystemTree tree;
  WorkingDirectory directory;
  bool blockNodes = false;

 private:
  static void Ioctl(int32_t code, const void* data, size_t length) {
    IoctlRequest request;
    std::memset(&request, 0, sizeof request);
    request.code = code;
    request.data = data;
    request.length = static_cast<int32_t>(length);
    ReplyBlock reply;
    std::memset(&reply, 0, sizeof reply);
    IOCTL(&request, &reply);
  }

  // Partition nodes must be block devices for the module to trust them; the
  // tests run as root, which may make them.
  bool BlockNode(const std::string& absolute) {
    return mknod(tree.Local(absolute).c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0;
  }

  std::string ProgramDirectory(const std::vector<std::string>& programs) {
    std::string bin = programs_.path();
    for (const std::string& name : programs) {
      std::string file = bin + "/" + name;
      WriteText(file, "#!/bin/sh\nexit 0\n");
      chmod(file.c_str(), 0755);
    }
    return bin;
  }

  std::map<Argv, Expectation*> reads_;
  ScratchDirectory programs_;
  SearchPath path_;
  std::thread worker_;
};

// A manager of a test's own as start-up leaves it on this server: the
// operating system's disk found, every system file read, a [global] with
// the workgroup, and slot 3 (vda) with volumes 1 and 2 (device and mount
// path only), judged the slot's disk; returns the disk.
inline Disk& PrepareSlotDisk(StorageManager& manager) {
  manager.osDevice = "/dev/vdc";
  manager.osDevices = {"/dev/vdc"};
  CSystemConfig& config = manager.config;
  config.mountsRead = config.sambaRead = config.exportsRead = config.targetsRead = true;
  IniSection global;
  global.name = "global";
  global.entries = {{"workgroup", "WORKGROUP"}};
  config.sambaSections.push_back(global);
  Disk& disk = manager.disks[3];
  disk.device = "/dev/vda";
  disk.slot = 3;
  disk.sizeGiB = 4;
  disk.minVolumes = 1;
  disk.maxVolumes = 2;
  disk.state = kUnchanged;
  for (int32_t number : {1, 2}) {
    Volume& volume = disk.volumes[number];
    volume.device = "/dev/vda" + std::to_string(number);
    volume.mountPath = "/mnt/zorv/3." + std::to_string(number);
  }
  manager.slots.TakeAsJudged(3, disk.device, ReadDiskIdentity(disk));
  return disk;
}

}  // namespace testing
}  // namespace nk

#endif
