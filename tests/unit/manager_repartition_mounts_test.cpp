// What a repartition does with the mounts of the disk's volumes once their
// publications are withdrawn: each is unmounted and every fstab line of its
// mount point dropped, a mount that stays keeps its line, and nothing is
// unmounted while a site's Samba share still points into one of them. The
// fstab script runs for real on the fixture tree; the mount script's
// unmounts change the tree's mount table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "host/log.h"
#include "tests/support/script_runner.h"
#include "tests/unit/manager_server.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using testing::Argv;
using testing::CannedServer;

// A manager of its own over the canned server's slot 3 (vda, two volumes),
// both volumes mounted with their fstab lines and published as given.
struct Repartition {
  explicit Repartition(const std::vector<int32_t>& types) {
    testing::TestHost& host = server.host;
    host.ExpectCapture("findmnt-root");
    server.Reads({"tgt-admin", "-s"}, "");
    server.Reads({"scripts/nksmb.sh", "readconfig"}, CannedServer::kSmbConf);
    server.Reads({"exportfs", "-v"}, "");
    server.Reads({"scripts/targetsconfigurator.sh", "-r"}, CannedServer::kTargetsConf);
    server.Answers(testing::Expectation({"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"})
                       .ReplaysCapture("lsblk-two-parts-settled"));
    server.ExpectRunningServices();
    // The disk's health is not what these tests are about.
    host.Expect({"smartctl", "-j", "-i", "-H", "-A", "/dev/disk/by-slot/3"}).Exits(2).Always();
    server.tree.Directory("/run");
    server.tree.File("/etc/fstab", std::string(kRootLine) + "\n" + Line(1) + "\n" + Line(2) + "\n");
    mounted = {1, 2};
    ShowMounts();
    host.AnswerWith(testing::RealScripts(server.tree.Local(""), {"networkstorage_nkfstab.sh"}));
    Disk& disk = testing::PrepareSlotDisk(manager);
    CSystemConfig& config = manager.config;
    for (int32_t number : {1, 2}) {
      Volume& volume = disk.volumes[number];
      volume.type = static_cast<VolumeType>(types[size_t(number - 1)]);
      if (volume.type == kVolumeSamba) {
        volume.location = "disk3." + std::to_string(number);
        config.sambaSections.push_back(opstest::ShareRecord(volume.location, volume.mountPath));
      }
    }
    config.RefreshMounts();
  }

  static std::string Line(int32_t volume) {
    std::string path = "/mnt/zorv/3." + std::to_string(volume);
    return "LABEL=" + path + " " + path + " ext4 relatime,errors=remount-ro,nofail 0 0";
  }

  void ShowMounts() {
    std::string table = "/dev/vdc / ext4 rw,relatime 0 0\n";
    for (int32_t volume : mounted) {
      table += "/dev/vda" + std::to_string(volume) + " /mnt/zorv/3." + std::to_string(volume) +
               " ext4 rw,relatime 0 0\n";
    }
    server.tree.File("/proc/mounts", table);
  }

  // The volume's unmount ends with exitCode; one that succeeds leaves the
  // mount table.
  void Unmounts(int32_t volume, int exitCode) {
    server.host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3." + std::to_string(volume)})
        .Exits(exitCode)
        .Does([this, volume, exitCode] {
          if (exitCode != 0) return;
          mounted.erase(std::remove(mounted.begin(), mounted.end(), volume), mounted.end());
          ShowMounts();
        });
  }

  std::string LastDiskStatus() const {
    auto statuses = server.host.Documents(NK_KIND_OPERATION_STATUS);
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
      if (it->text.find("<Disk ") != std::string::npos) return it->text;
    }
    return std::string();
  }

  static constexpr const char* kRootLine = "UUID=0a1b2c3d / ext4 errors=remount-ro 0 1";
  CannedServer server;
  // The programs of the system for the fstab script, after the module's.
  testing::SearchPath path{std::string(std::getenv("PATH")) + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  StorageManager manager;
  std::vector<int32_t> mounted;
};

// Volumes mounted with no share (as a failed publication leaves them): each
// is unmounted and its fstab lines dropped by the withdrawal of the volume
// that the repartition starts with; a mount that stays keeps its line and
// fails the repartition.
TEST(ManagerRepartitionMounts, UnmountedVolumesLoseTheirFstabLines) {
  struct Case {
    const char* what;
    int secondUnmount;  // exit code of the second volume's unmount
    std::string fstab;  // afterwards
    const char* status;
  };
  const std::vector<Case> cases = {
      {"both unmounted", 0, std::string(Repartition::kRootLine) + "\n",
       "<Disk ID=\"3\" Status=\"0\"/>"},
      {"the second stays mounted", 32,
       std::string(Repartition::kRootLine) + "\n" + Repartition::Line(2) + "\n",
       "<Disk ID=\"3\" Status=\"-5\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Repartition r({kVolumeNone, kVolumeNone});
    if (!r.server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
    testing::TestHost& host = r.server.host;
    r.Unmounts(1, 0);
    r.Unmounts(2, c.secondUnmount);
    // Two volumes again: no new partitions, the withdrawals all the same.
    r.manager.RepartitionDisk(3, 2);
    EXPECT_TRUE(host.Unexpected().empty());
    EXPECT_EQ(testing::ReadFile(r.server.tree.Local("/etc/fstab")), c.fstab);
    EXPECT_NE(r.LastDiskStatus().find(c.status), std::string::npos) << r.LastDiskStatus();
  }
}

// A site share on a volume stops the repartition before any volume of the
// disk is unmounted or any file is written: whether the module's own share
// is there (its withdrawal is refused) or the volume has none.
TEST(ManagerRepartitionMounts, ASiteShareOnAVolumeStopsItBeforeAnyUnmount) {
  struct Case {
    const char* what;
    int32_t firstType;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"beside the module's share", kVolumeSamba, "Cannot reset partition 1 for disk '/dev/vda'"},
      {"on a volume without one", kVolumeNone,
       "'/mnt/zorv/3.1' under the names of volume 3.1 is left mounted: also shared by samba "
       "share(s) cams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Repartition r({c.firstType, kVolumeNone});
    if (!r.server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
    r.manager.config.sambaSections.push_back(opstest::ShareRecord("cams", "/mnt/zorv/3.1/cams"));

    r.manager.RepartitionDisk(3, 1);
    testing::TestHost& host = r.server.host;
    EXPECT_TRUE(host.Logged(kLogFailure, c.logged));
    for (const Argv& argv : host.Programs()) {
      EXPECT_NE(argv[1], "umount") << testing::FormatRuns({argv});
      EXPECT_NE(argv[1], "addentry") << testing::FormatRuns({argv});
      EXPECT_NE(argv[0], "parted");
    }
    EXPECT_NE(r.LastDiskStatus().find("<Disk ID=\"3\" Status=\"-5\"/>"), std::string::npos)
        << r.LastDiskStatus();
  }
}

}  // namespace
}  // namespace nk
