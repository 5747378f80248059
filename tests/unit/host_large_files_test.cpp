// Large files on every build, 32-bit x86 included: a backing store that is an
// image file of several GiB exists for the module, and the reconciliation
// keeps it instead of putting the partition link back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/system_paths.h"
#include "sysconfig/system_config.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// A fixture root holding images/ with sparse files of the given sizes.
class LargeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nk-large-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(mkdir((root_ + "/images").c_str(), 0755), 0);
    SetSystemRootForTests(root_);
  }
  void TearDown() override {
    SetSystemRootForTests("");
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir((root_ + "/images").c_str());
    rmdir(root_.c_str());
  }

  // Makes /images/NAME of the given size (no blocks allocated) and returns
  // its system path. The 64-bit calls keep the fixture right whatever the
  // build's own file offsets.
  std::string SparseFile(const std::string& name, int64_t size) {
    std::string path = root_ + "/images/" + name;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_LARGEFILE, 0644);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
      EXPECT_EQ(ftruncate64(fd, static_cast<off64_t>(size)), 0) << path;
      close(fd);
    }
    files_.push_back(path);
    return "/images/" + name;
  }

  int64_t SizeOf(const std::string& systemPath) {
    struct stat64 info;
    if (stat64((root_ + systemPath).c_str(), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
  }

  std::string root_;
  std::vector<std::string> files_;
};

TEST_F(LargeFiles, FilesOfEverySizeExist) {
  EXPECT_EQ(sizeof(off_t), 8u) << "built without large-file support";
  struct Case {
    const char* name;
    int64_t size;
  } cases[] = {
      {"small.img", 4096},  {"just-below-2g.img", 2 * kGiB - 1},
      {"2g.img", 2 * kGiB}, {"3g.img", 3 * kGiB},
      {"5g.img", 5 * kGiB},
  };
  for (const Case& c : cases) {
    std::string path = SparseFile(c.name, c.size);
    EXPECT_TRUE(SystemPathExists(path)) << c.name;
    EXPECT_EQ(SizeOf(path), c.size) << c.name;
  }
  EXPECT_FALSE(SystemPathExists("/images/missing.img"));
}

TEST_F(LargeFiles, TheReconciliationKeepsA3GiBBackingStore) {
  testing::TestHost host;
  std::string store = SparseFile("store.img", 3 * kGiB);
  CSystemConfig config;
  config.targetsRead = true;

  ActiveTarget known;
  known.id = "1";
  known.name = "iqn.vozizoduvivod:disk4.vol1.abc123";
  known.status = "ready";
  known.backingStore = "/dev/disk/by-slot/4-part1";
  known.acl = "ALL";
  known.state = kUnchanged;
  config.targets = {known};
  ActiveTarget daemon = known;
  daemon.backingStore = store;
  daemon.state = kNew;
  std::vector<ActiveTarget> fresh{daemon};

  EXPECT_TRUE(config.ReconcileTargets(fresh));
  ASSERT_EQ(config.targets.size(), 1u);
  EXPECT_EQ(config.targets[0].backingStore, store);
  EXPECT_EQ(config.targets[0].state, kChanged);
  // Nothing rewritten, nothing re-applied, the image untouched.
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_FALSE(host.Logged(25, "Backing store path change detected. Reverting"));
  EXPECT_EQ(SizeOf(store), 3 * kGiB);
}

}  // namespace
}  // namespace nk
