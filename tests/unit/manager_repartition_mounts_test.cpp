// What a repartition does with the mounts of the disk's volumes once their
// publications are withdrawn: each is unmounted and its fstab line dropped,
// a mount that stays keeps its line, and nothing is unmounted while a site's
// Samba share still points into one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "host/log.h"
#include "tests/unit/manager_server.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using testing::Argv;
using testing::CannedServer;

const Argv kFstabRename = {"scripts/networkstorage_nkfstab.sh", "rename", "/etc/fstab.nk",
                           "/etc/fstab"};
const Argv kFstabRead = {"scripts/networkstorage_nkfstab.sh", "read"};

// A manager of its own over the canned server's slot 3 (vda, two volumes),
// both volumes mounted with their fstab lines and published as given.
struct Repartition {
  explicit Repartition(const std::vector<int32_t>& types) {
    server.ExpectQuietSystem();
    Disk& disk = testing::PrepareSlotDisk(manager);
    CSystemConfig& config = manager.config;
    for (int32_t number : {1, 2}) {
      Volume& volume = disk.volumes[number];
      volume.type = static_cast<VolumeType>(types[size_t(number - 1)]);
      if (volume.type == kVolumeSamba) {
        volume.location = "disk3." + std::to_string(number);
        config.sambaSections.push_back(opstest::ShareRecord(volume.location, volume.mountPath));
      }
      Mount mount = opstest::MountRecord(volume.device, volume.mountPath, "ext4", true,
                                         "LABEL=" + volume.mountPath);
      mount.state = kUnchanged;
      config.mounts.push_back(mount);
    }
  }

  size_t Position(const Argv& argv, size_t from = 0) const {
    std::vector<Argv> runs = server.host.Programs();
    for (size_t i = from; i < runs.size(); ++i) {
      if (runs[i] == argv) return i;
    }
    return runs.size();
  }

  std::string LastDiskStatus() const {
    auto statuses = server.host.Documents(NK_KIND_OPERATION_STATUS);
    return statuses.empty() ? std::string() : statuses.back().text;
  }

  CannedServer server;
  StorageManager manager;
};

Argv Umount(const std::string& path) {
  return {"scripts/nkmount.sh", "umount", path};
}

// Volumes mounted with no share (as a failed publication leaves them): the
// fstab lines of the mounts that went are dropped by a rewrite made before
// fstab is read again (the script drops only lines it saw mounted); a mount
// that stays keeps its line and fails the repartition.
TEST(ManagerRepartitionMounts, UnmountedVolumesLoseTheirFstabLines) {
  struct Case {
    const char* what;
    int secondUnmount;  // exit code of the second volume's unmount
    std::vector<opstest::FstabLine> kept;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"both unmounted", 0, {}, "<Disk ID=\"3\" Status=\"0\"/>"},
      {"the second stays mounted",
       32,
       {{"LABEL=/mnt/zorv/3.2", "/mnt/zorv/3.2", "ext4", "rw,relatime", "0", "0"}},
       "<Disk ID=\"3\" Status=\"-5\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Repartition r({kVolumeNone, kVolumeNone});
    if (!r.server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
    testing::TestHost& host = r.server.host;
    host.Expect(Umount("/mnt/zorv/3.1")).Exits(0);
    host.Expect(Umount("/mnt/zorv/3.2")).Exits(c.secondUnmount);
    opstest::ExpectFstabWrite(host, c.kept);

    r.manager.RepartitionDisk(3, 2);
    EXPECT_TRUE(host.Unexpected().empty());
    size_t unmounted = r.Position(Umount("/mnt/zorv/3.2"));
    size_t written = r.Position(kFstabRename, unmounted);
    EXPECT_LT(written, host.Programs().size()) << "fstab is rewritten after the unmounts";
    EXPECT_LT(written, r.Position(kFstabRead, unmounted)) << "before fstab is read again";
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
       "cannot complete partitioning because '/mnt/zorv/3.1' is also shared by samba share(s) "
       "cams"},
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
