// Services, the programs the module needs, the owner, the serial number and
// the tool versions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include "ipc/channel.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ipc/client.h"
#include "sysconfig/system_config.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

using testing::Argv;
using testing::TestHost;

class SysconfigServices : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(host.Unexpected().empty()); }
  TestHost host;
  CSystemConfig config;
};

TEST_F(SysconfigServices, StartsWithItsDefaults) {
  EXPECT_EQ(config.ownerName, "root");
  EXPECT_EQ(config.ownerUid, 0u);
  EXPECT_EQ(config.sambaDefaults.size(), 17u);
  EXPECT_EQ(config.sambaDefaults.begin()->first, "dns proxy");
  EXPECT_EQ(config.sambaDefaults.at("server string"), "norvik archive storage on %L");
  EXPECT_EQ(config.tgtDefaults.size(), 10u);
  EXPECT_EQ(config.tgtDefaults.begin()->first, "DataDigest");
  EXPECT_EQ(config.tgtDefaults.rbegin()->first, "maxoutstandingr2t");  // byte order
  struct utsname system;
  ASSERT_EQ(uname(&system), 0);
  // The flag is compared with what uname reports here, so the test does not depend on the machine
  // it runs on.
  EXPECT_EQ(config.is64Bit, std::strstr(system.machine, "x86_64") != nullptr);
  EXPECT_TRUE(config.requiredBinaries.empty());
  // The list of required programs is still empty, so exportfs has not been found.
  EXPECT_FALSE(config.IsNfsAvailable());
}

TEST_F(SysconfigServices, OwnerAndSerialNumber) {
  config.SetOwner("admin", 1001, 1002);
  EXPECT_EQ(config.ownerName, "admin");
  EXPECT_EQ(config.ownerUid, 1001u);
  EXPECT_EQ(config.ownerGid, 1002u);
  // Capital ASCII letters are lowered. The two bytes of the UTF-8 letter at the end stay as they
  // are, because changing them one at a time could break the character.
  config.SetSerialNumber("AbC-123_XyZ\xC3\x84");
  EXPECT_EQ(config.serialNumber, "abc-123_xyz\xC3\x84");
}

TEST_F(SysconfigServices, RunsServiceCommands) {
  host.ExpectCapture("service-smbd-status-running");
  // Starts at -1 so that the 0 checked below has to come from the run.
  int32_t status = -1;
  std::string output;
  EXPECT_TRUE(config.RunService(kServiceStatus, "smbd", status, output));
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find("active (running)"), std::string::npos);
  host.Expect({"service", "smbd", "start"}).Exits(1);
  // The result tells whether the program ran; its exit status comes back in status. Exit 1
  // therefore still gives true, and a caller has to look at both.
  EXPECT_TRUE(config.RunService(kServiceStart, "smbd", status, output));
  EXPECT_EQ(status, 1);
  host.Expect({"service", "smbd", "unknown"}).FailsToStart(2);
  // The number 9 stands for no service command, so the word "unknown" is passed on in its place.
  EXPECT_FALSE(config.RunService(9, "smbd", status, output));
  EXPECT_TRUE(host.Logged(50, "Failed to execute service unknown for smbd. Error code: 2"));
  std::vector<testing::Run> runs = host.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].mode, ipc::ExecutionMode(ipc::kRunQuery));
  EXPECT_EQ(runs[1].mode, ipc::ExecutionMode(ipc::kRunTool));
}

TEST_F(SysconfigServices, RestartsTgtThenUpdatesAllTargets) {
  host.ExpectCapture("service-tgt-restart");
  host.ExpectCapture("tgt-admin-update-all");
  // Both steps have to succeed, in this order: the restart, then the update of the targets. After
  // a failed restart the update is not tried, and a failed update makes the result false as well.
  EXPECT_TRUE(config.RestartTgt());
  EXPECT_EQ(host.Programs().back(), (Argv{"tgt-admin", "--update", "ALL", "--force"}));

  host.ClearRecords();
  host.Expect({"service", "tgt", "restart"}).Exits(1);
  EXPECT_FALSE(config.RestartTgt());
  EXPECT_EQ(host.Programs().size(), 1u);  // no tgt-admin after a failed restart

  host.Expect({"service", "tgt", "restart"}).Exits(0);
  host.Expect({"tgt-admin", "--update", "ALL", "--force"}).Exits(1);
  EXPECT_FALSE(config.RestartTgt());
}

TEST_F(SysconfigServices, RestartsSambaAndStartsNfs) {
  host.ExpectCapture("service-smbd-restart");
  EXPECT_TRUE(config.RestartSamba());
  // An end by a signal counts as a failure, like an exit status other than 0.
  host.Expect({"service", "smbd", "restart"}).KilledBy(9);
  EXPECT_FALSE(config.RestartSamba());

  host.Expect({"service", "nfs-kernel-server", "start"}).Exits(0);
  // The outcome is checked through the log; for a failed start the message includes the output of
  // the program.
  config.StartNfsServer();
  EXPECT_TRUE(host.Logged(25, "service 'nfs-kernel-server' started successfully"));
  host.Expect({"service", "nfs-kernel-server", "start"}).Prints("Job failed").Exits(1);
  config.StartNfsServer();
  EXPECT_TRUE(
      host.Logged(50, "An attempt to start service 'nfs-kernel-server' failed: Job failed"));
}

TEST_F(SysconfigServices, QueriesTheVersionsWithTheirLineFeeds) {
  host.Expect({"lsb_release", "-sr"}).Prints("12\n").Exits(0);
  host.ExpectCapture("tgtadm-version");
  config.QueryVersions();
  // The line feed of the program's output stays in the version, so a comparison with a plain "12"
  // would not match.
  EXPECT_EQ(config.osVersion, "12\n");
  EXPECT_EQ(config.tgtadmVersion, "1.0.85\n");
  EXPECT_TRUE(host.Logged(0, "Got version: 12\n"));
  EXPECT_TRUE(host.Logged(0, "Got tgtadm2 version: 1.0.85\n"));
  for (const testing::Run& run : host.Runs()) {
    EXPECT_EQ(run.mode, ipc::ExecutionMode(ipc::kRunQuery));
  }

  // A fresh object, so that the versions read above cannot be mistaken for results of the failed
  // queries.
  CSystemConfig other;
  host.Expect({"lsb_release", "-sr"}).FailsToStart(2);
  host.Expect({"tgtadm", "--version"}).Exits(127);
  other.QueryVersions();
  EXPECT_TRUE(other.osVersion.empty());
  EXPECT_TRUE(other.tgtadmVersion.empty());
  EXPECT_TRUE(host.Logged(50, "Failed to get version: lsb_release. Status: 2"));
  EXPECT_TRUE(host.Logged(50, "Failed to extract version info. Error code: 127"));
}

// A PATH holding only the given programs.
class ScopedPath {
 public:
  explicit ScopedPath(std::initializer_list<const char*> programs) {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/nk-path-XXXXXX";
    dir_ = mkdtemp(pattern);
    for (const char* name : programs) Add(name);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  ~ScopedPath() {
    // PATH comes back first: the shell started by system() needs it to find rm, which is not in
    // the directory.
    setenv("PATH", old_.c_str(), 1);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  void Add(const char* name) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // chmod makes it executable.
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), 0755);
  }
  void Remove(const char* name) { unlink((dir_ + "/" + name).c_str()); }

 private:
  std::string dir_;
  std::string old_;
};

// The tests reach these records by position: tgtd is 5, smbd 6 and exportfs 7, so a new program
// belongs at the end. The second field is the service that goes with the program, empty where
// there is none.
void InstallList(CSystemConfig& config) {
  for (const char* name : {"parted", "mkfs.ext4", "mount", "umount", "tgt-admin"}) {
    config.requiredBinaries.push_back({name, "", false, false});
  }
  config.requiredBinaries.push_back({"tgtd", "tgt", false, false});
  config.requiredBinaries.push_back({"smbd", "smbd", false, false});
  config.requiredBinaries.push_back({"exportfs", "", false, false});
}

TEST_F(SysconfigServices, ChecksProgramsAndStartsStoppedServices) {
  ScopedPath path({"parted", "mkfs.ext4", "mount", "umount", "tgt-admin", "tgtd", "smbd"});
  InstallList(config);
  host.Expect({"service", "tgt", "status"}).Prints("tgt.service: inactive (dead)").Exits(3);
  host.Expect({"service", "smbd", "status"}).Prints("Active: active (exited)").Exits(0);
  host.Expect({"service", "smbd", "start"}).Exits(0);
  config.CheckRequiredBinaries();
  EXPECT_EQ(host.Programs().size(), 3u);  // one start, for smbd only
  EXPECT_TRUE(config.requiredBinaries[0].found);
  EXPECT_FALSE(config.requiredBinaries[5].running);
  EXPECT_TRUE(config.requiredBinaries[6].running);
  EXPECT_FALSE(config.requiredBinaries[7].found);
  EXPECT_FALSE(config.IsNfsAvailable());
  EXPECT_TRUE(host.Logged(25, "service 'smbd' started successfully"));
  // tgtd is there, its service is not: the line says what failed.
  EXPECT_TRUE(host.Logged(50,
                          "Required binary 'tgtd' is installed, but its service is not running: "
                          "'service tgt status' exited with 3"));
  EXPECT_FALSE(host.Logged(50, "Required binary 'tgtd' not found"));
  EXPECT_TRUE(host.Logged(50, "Required binary 'exportfs' not found"));
  EXPECT_EQ(host.CountLogged(50, "Required binary"), 2u);

  // Nothing changed: nothing logged.
  host.ClearRecords();
  host.Expect({"service", "tgt", "status"}).Exits(3);
  host.ExpectCapture("service-smbd-status-running");
  config.CheckRequiredBinaries();
  EXPECT_EQ(host.CountLogged(50, "Required binary"), 0u);
  EXPECT_FALSE(host.Logged(25, "service smbd is running"));  // it was running already

  // exportfs appears, tgt starts running on its own.
  path.Add("exportfs");
  host.ClearRecords();
  host.ExpectCapture("service-tgt-status");
  host.ExpectCapture("service-smbd-status-running");
  config.CheckRequiredBinaries();
  EXPECT_TRUE(config.IsNfsAvailable());
  EXPECT_TRUE(config.requiredBinaries[5].running);
  EXPECT_TRUE(host.Logged(25, "service tgt is running"));
  EXPECT_EQ(host.CountLogged(50, "Required binary"), 0u);

  // smbd disappears: its service is not asked about.
  path.Remove("smbd");
  host.ClearRecords();
  host.ExpectCapture("service-tgt-status");
  config.CheckRequiredBinaries();
  EXPECT_EQ(host.Programs().size(), 1u);
  EXPECT_TRUE(host.Logged(50, "Required binary 'smbd' not found"));
}

TEST_F(SysconfigServices, AServiceNotStartedBecauseTheModuleIsClosingIsNoFailure) {
  int32_t status = 0;
  std::string output;
  ipc::CChannel::Instance().Shutdown(true);  // as Close does
  EXPECT_FALSE(config.RunService(kServiceStart, "tgt", status, output));
  ipc::CChannel::Instance().Reopen();
  EXPECT_TRUE(host.Programs().empty());
  EXPECT_TRUE(host.Logged(
      0,
      "Not run, the module is closing: Failed to execute service start for tgt. Error code: -1"));
  EXPECT_EQ(host.CountLogged(50, "Failed to execute service"), 0u);

  // A start the host refuses while the module runs is a failure.
  host.Expect({"service", "tgt", "start"}).FailsToStart(13);
  EXPECT_FALSE(config.RunService(kServiceStart, "tgt", status, output));
  EXPECT_TRUE(host.Logged(50, "Failed to execute service start for tgt. Error code: 13"));
}

TEST_F(SysconfigServices, AFailedStartIsReportedWithWhatFailed) {
  ScopedPath path({"smbd"});
  config.requiredBinaries.push_back({"smbd", "smbd", false, true});
  host.Expect({"service", "smbd", "status"}).Exits(0);
  host.Expect({"service", "smbd", "start"}).Exits(1);
  config.CheckRequiredBinaries();
  EXPECT_FALSE(config.requiredBinaries[0].running);
  EXPECT_TRUE(host.Logged(50, "An attempt to start service 'smbd' failed"));
  EXPECT_TRUE(host.Logged(50,
                          "Required binary 'smbd' is installed, but its service could not be "
                          "started: 'service smbd start' exited with 1"));
  EXPECT_FALSE(host.Logged(50, "Required binary 'smbd' not found"));

  // A status query that cannot run leaves the flag as it was.
  host.ClearRecords();
  config.requiredBinaries[0].running = true;
  host.Expect({"service", "smbd", "status"}).FailsToStart(2);
  config.CheckRequiredBinaries();
  EXPECT_TRUE(config.requiredBinaries[0].running);
}

}  // namespace
}  // namespace nk
