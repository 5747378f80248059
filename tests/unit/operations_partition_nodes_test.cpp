// The check of a disk's partition device nodes in /dev.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "host/log.h"
#include "host/system_paths.h"
#include "operations/partition_nodes.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

namespace fs = boost::filesystem;
using testing::TestHost;

// A system root holding a /dev of its own.
class DevTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each % becomes a random hex digit, so runs at the same time do not share a tree.
    root_ = fs::temp_directory_path() / fs::unique_path("nk-dev-%%%%-%%%%");
    fs::create_directories(root_ / "dev");
    SetSystemRootForTests(root_.string());
  }
  void TearDown() override {
    // The root setting outlives the fixture, so it is reset before the tree goes; otherwise later
    // tests would look below a deleted directory.
    SetSystemRootForTests("");
    fs::remove_all(root_);
  }
  void AddFile(const std::string& name) { std::ofstream(Dev(name)) << "stray"; }
  // A node that is a block device: a link to one of the machine's own.
  bool AddBlockDevice(const std::string& name) {
    for (fs::directory_iterator it("/dev"), end; it != end; ++it) {
      boost::system::error_code error;
      // The status call follows links, so a link made here also reads as a block device to a check
      // that does the same. The error overload keeps an unreadable entry from throwing.
      if (fs::status(it->path(), error).type() == fs::block_file) {
        fs::create_symlink(it->path(), Dev(name));
        return true;
      }
    }
    return false;
  }
  std::string Dev(const std::string& name) { return (root_ / "dev" / name).string(); }
  static Disk DiskAt(const std::string& device) {
    Disk disk;
    disk.device = device;
    return disk;
  }
  fs::path root_;
};

TEST_F(DevTree, StrayRegularFileFailsTheCheck) {
  TestHost host;
  AddFile("sdb");
  AddFile("sdba1");  // another disk's name, not a partition of sdb
  AddFile("sdb12");
  EXPECT_FALSE(ValidatePartitionNodes(DiskAt("/dev/sdb")));
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Validating partitions on  /dev/sdb: found /dev/sdb12, which is not a "
                          "block device. Please reboot to get it fixed."));
}

TEST_F(DevTree, NoPartitionNodesAndOtherDisksPass) {
  TestHost host;
  AddFile("sdb");
  AddFile("sdba1");
  AddFile("sdc1");
  // Digits must run to the end of the name: sdb1x has a letter after the 1 and is passed over,
  // while sdb12 above counts as a partition.
  AddFile("sdb1x");
  EXPECT_TRUE(ValidatePartitionNodes(DiskAt("/dev/sdb")));
  EXPECT_TRUE(host.Logs().empty());
}

TEST_F(DevTree, BlockDeviceNodesPass) {
  // Without a block device to link to, as in many containers, the test skips rather than fails.
  if (!AddBlockDevice("sdb1") || !AddBlockDevice("sdb2")) GTEST_SKIP() << "no block device here";
  EXPECT_TRUE(ValidatePartitionNodes(DiskAt("/dev/sdb")));
  AddFile("sdb3");
  EXPECT_FALSE(ValidatePartitionNodes(DiskAt("/dev/sdb")));
}

TEST_F(DevTree, DevicePathIsLiteralText) {
  TestHost host;
  AddFile("sxb1");    // would match the pattern /dev/s.b\d+
  AddFile("sd(b1x");  // an unbalanced parenthesis must not break the check
  EXPECT_TRUE(ValidatePartitionNodes(DiskAt("/dev/s.b")));
  AddFile("s.b7");
  EXPECT_FALSE(ValidatePartitionNodes(DiskAt("/dev/s.b")));
  // Now the name with the parenthesis is the disk itself. Unescaped, it would open a group that
  // never closes and the pattern would not compile.
  AddFile("sd(b1");
  EXPECT_FALSE(ValidatePartitionNodes(DiskAt("/dev/sd(b")));
  EXPECT_TRUE(host.Logged(kLogFailure, "found /dev/sd(b1, which is not a block device"));
  EXPECT_FALSE(host.Logged(kLogFailure, "Regular expression error"));
}

TEST_F(DevTree, UnreadableDevPasses) {
  TestHost host;
  // With no directory to list, the check logs a failure yet returns true: being unable to look
  // does not count as a bad node.
  fs::remove_all(root_ / "dev");
  EXPECT_TRUE(ValidatePartitionNodes(DiskAt("/dev/sdb")));
  EXPECT_TRUE(host.Logged(kLogFailure, "while iterating through /dev to validate /dev/sdb."));
}

TEST(EscapeForPattern, EscapesEveryPatternCharacter) {
  EXPECT_EQ(EscapeForPattern("/dev/sdb"), "/dev/sdb");
  // The last pair matters too: the input's single backslash before o comes out as two.
  EXPECT_EQ(EscapeForPattern("a.b*c+d?e(f)g[h]i{j}k|l^m$n\\o"),
            "a\\.b\\*c\\+d\\?e\\(f\\)g\\[h\\]i\\{j\\}k\\|l\\^m\\$n\\\\o");
}

}  // namespace
}  // namespace nk
