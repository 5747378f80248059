// The canned server of the tests of disks that leave their slot, come back or
// are replaced: the worker refreshes every 50 ms, the Samba and fstab scripts
// run for real on the fixture tree (the system's tools found after the
// module's programs), the mount table is the tree's, and a failing test shows
// the module's log.
#ifndef NK_TESTS_UNIT_MANAGER_SLOT_SERVER_H
#define NK_TESTS_UNIT_MANAGER_SLOT_SERVER_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "manager/module_runtime.h"
#include "manager/storage_manager.h"
#include "tests/support/script_runner.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace testing {

// The mount table's line of the root filesystem.
constexpr const char kRootMountLine[] = "/dev/vdc / ext4 rw,relatime 0 0\n";

class SlotServerTest : public ::testing::Test {
 protected:
  // Slot 3's volume 1 (/dev/vda1) mounted at /mnt/zorv/3.1 by its fstab
  // line and shared as disk3.1; its disk has no SMART, and its filesystem is
  // clean when it is checked before a mount. The scripts that run for real,
  // and the quick refreshes.
  void Prepare() {
    server.tree.File("/etc/fstab",
                     "UUID=0a1b2c3d / ext4 errors=remount-ro 0 1\n"
                     "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail "
                     "0 0\n");
    server.tree.File("/etc/samba/smb.conf",
                     "[global]\n   workgroup = WORKGROUP\n[disk3.1]\n   path = /mnt/zorv/3.1\n"
                     "   valid users = admin\n");
    server.tree.Directory("/run");
    server.tree.Directory("/mnt/zorv/3.1");
    SetMounts({"/dev/vda1 /mnt/zorv/3.1"});
    TestHost& host = server.host;
    host.AnswerWith(RealScripts(server.tree.Local(""), {"nksmb.sh", "networkstorage_nkfstab.sh"}));
    // smartctl is installed here: the slot's disks have no SMART.
    host.Expect({"smartctl", "-j", "-i", "-H", "-A", "/dev/disk/by-slot/3"})
        .ReplaysCapture("../health/smartctl-no-smart")
        .Always();
    // A volume mounted again is checked first: a clean filesystem.
    host.Expect({"dumpe2fs", "-h", "/dev/disk/by-slot/3-part1"})
        .ReplaysCapture("../health/dumpe2fs-clean")
        .Always();
    for (const char* file :
         {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"}) {
      host.Expect({"scripts/nkstat.sh", file}).Exits(1).Always();
    }
    StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(50));
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::string text;
    for (const auto& line : server.host.Logs()) {
      if (line.level > 0) text += std::to_string(line.level) + " " + line.message + "\n";
    }
    ADD_FAILURE() << "the module's log:\n" << text;
  }

  // The mount table: the root and these "DEVICE PATH" mounts.
  void SetMounts(const std::vector<std::string>& mounts) {
    std::string text = kRootMountLine;
    for (const std::string& mount : mounts) text += mount + " ext4 rw,relatime 0 0\n";
    server.tree.File("/proc/mounts", text);
  }

  // Waits, for a generous while, until the condition holds.
  static bool Await(const std::function<bool()>& condition) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Lets the worker finish a few more refreshes.
  void AFewRefreshesLater() {
    uint32_t done = TheStorageManager().workDone.load();
    ASSERT_TRUE(server.WaitForWork(done + 3));
  }

  std::string SystemFile(const std::string& absolute) const {
    return ReadText(server.tree.Local(absolute));
  }

  CannedServer server;
  SearchPath path{std::string(std::getenv("PATH")) + ":/usr/sbin:/usr/bin:/sbin:/bin"};
};

}  // namespace testing
}  // namespace nk

#endif
