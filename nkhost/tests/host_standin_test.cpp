// Commands of the host against a stand-in storage server (one data disk in
// slot 3, in a private mount namespace; see standin_system.sh): the module
// carries out what they ask, and the exit code tells the outcome.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nkhost/tests/host_process.h"

namespace nk {
namespace nkhost {
namespace testing {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test has its own directory, which the script receives and where the tests read the
// resulting configuration.
class StandInSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without the needed
    // rights reports a skip and not a failure.
    if (geteuid() != 0) GTEST_SKIP() << "the stand-in system needs root (a mount namespace)";
    // Root alone is not enough, as a container may forbid new namespaces; running "true" in one
    // tries it out.
    if (system("unshare --mount --propagation private true 2>/dev/null") != 0) {
      GTEST_SKIP() << "no mount namespace can be made here";
    }
  }

  HostRun Host(std::vector<std::string> command) {
    std::vector<std::string> args = {"-m", NKHOST_REAL_MODULE, "--quiet-period", "500"};
    args.insert(args.end(), command.begin(), command.end());
    HostRunOptions options;
    // Start puts the nkhost command line after the prefix, so Host({"status"}) runs the script
    // with the directory, the nkhost binary, -m, the module, --quiet-period 500 and status.
    options.prefix = {std::string(NKHOST_SOURCE_DIR) + "/nkhost/tests/standin_system.sh",
                      dir_.Path()};
    return RunHost(args, options);
  }

  CTempDir dir_;
};

TEST_F(StandInSystemTest, TheDiskInSlot3IsShown) {
  HostRun run = Host({"status"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "Network storage: 1 disk, 1 volume\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "  3     /dev/sdx  932 GiB  1        1    1    unavailable\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "Disk health:\n  3: /dev/disk/by-slot/3: Unable to detect device "
                       "type\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "  3.1     /dev/sdx1  932 GiB  none  -")) << run.out;
}

TEST_F(StandInSystemTest, PublishingAVolumeAsASambaShareSucceeds) {
  HostRun run = Host({"publish", "3", "1", "samba", "--oplocks", "off"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The answer at once, then the share, then the status that shows it.
  size_t preview = run.out.find("Status of volume 3.1: 7 in progress (creating the Samba share)");
  // Searching from preview on proves the order. If preview is npos, this search finds nothing
  // either, and both checks below fail.
  size_t done = run.out.find("Status of volume 3.1: 0 ok (done)", preview);
  size_t table = run.out.find("  3.1     /dev/sdx1  932 GiB  samba  disk3.1   admin         off\n");
  EXPECT_NE(preview, std::string::npos) << run.out;
  EXPECT_NE(done, std::string::npos) << run.out;
  EXPECT_NE(table, std::string::npos) << run.out;
  EXPECT_LT(done, table);
  EXPECT_TRUE(Contains(run.out, "Volume 3.1: samba\n"));
  std::string conf = ReadFile(dir_.Path() + "/root/etc/samba/smb.conf");
  EXPECT_TRUE(
      Contains(conf, "[disk3.1]\n\tcomment = Archive target for disk3.1\n\tpath = /mnt/zorv/3.1"))
      << conf;
  // "off" on the command line becomes "no" in the Samba configuration.
  EXPECT_TRUE(Contains(conf, "\toplocks = no\n")) << conf;
}

TEST_F(StandInSystemTest, APublishTheModuleCannotCarryOutFailsWithItsStatus) {
  // The mount script cannot mount anything on this server.
  dir_.WriteFile(
      "work/scripts/nkmount.sh",
      "#!/bin/sh\ncase \"$1\" in mount) echo 'no such device' >&2; exit 32 ;; query) exit 1 ;; "
      "esac\nexit 0\n",
      true);
  // The script above must be in place before the host starts. It answers mount with 32 and query
  // with 1, so the volume never appears mounted.
  HostRun run = Host({"publish", "3", "1", "samba"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_TRUE(Contains(run.err,
                       "nkhost: volume 3.1 failed with status -10: the volume could not "
                       "be mounted\n"))
      << run.err;
  // A failed mount must not leave a share behind.
  EXPECT_FALSE(Contains(ReadFile(dir_.Path() + "/root/etc/samba/smb.conf"), "[disk3.1]"));
}

TEST_F(StandInSystemTest, RepartitioningIsCheckedAgainstTheDisksLimits) {
  HostRun run = Host({"repartition", "3", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "Status of disk 3: 5 in progress (repartitioning)")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Disk 3: 1 volume\n")) << run.out;

  // The same disk that accepted one volume refuses four: status -5 goes to standard error and the
  // exit code becomes 1.
  run = Host({"repartition", "3", "4"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_TRUE(Contains(run.err, "nkhost: disk 3 failed with status -5")) << run.err;
}

}  // namespace
}  // namespace testing
}  // namespace nkhost
}  // namespace nk
