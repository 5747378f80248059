// The host with the real module, on this machine, with stand-in programs
// first in PATH: what the module sees of the programs the host runs for it,
// and the outcome of commands.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nkhost/tests/host_process.h"

namespace nk {
namespace nkhost {
namespace testing {
namespace {

// What statfs says of an overlay filesystem.
constexpr decltype(statfs::f_type) kOverlayMagic = 0x794c7630;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A working directory with stand-in scripts and a directory of stand-in
// tools: every program the module runs answers at once with success and no
// output, unless a test gives it another body.
class ModuleHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"findmnt", "lsblk", "parted", "mkfs.ext4", "fuser", "mount", "umount",
                             "tgt-admin", "tgtadm", "lsb_release", "service", "exportfs", "tgtd",
                             "smbd", "blkid", "wipefs", "udevadm", "partprobe"}) {
      Tool(tool, "exit 0");
    }
    Tool("findmnt", "echo /dev/sda1");
    Tool("lsb_release", "echo 12");
    Tool("tgtadm", "echo 1.0.85");
    for (const char* script : {"nkmount.sh", "nkstat.sh", "rmfs.sh", "nksmb.sh", "nkexports.sh",
                               "networkstorage_nkfstab.sh", "targetsconfigurator.sh"}) {
      dir_.WriteFile(std::string("work/scripts/") + script, "#!/bin/sh\nexit 0\n", true);
    }
  }

  void Tool(const std::string& name, const std::string& body) {
    dir_.WriteFile("bin/" + name, "#!/bin/sh\n" + body + "\n", true);
  }

  HostRunOptions Options(bool onlyStandIns = false) {
    HostRunOptions options;
    options.path = dir_.Path() + "/bin" + (onlyStandIns ? "" : ":/usr/bin:/bin");
    return options;
  }

  std::vector<std::string> Args(std::vector<std::string> command) {
    std::vector<std::string> args = {
        "-m", NKHOST_REAL_MODULE, "-C", dir_.Path() + "/work", "--quiet-period", "300"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  CTempDir dir_;
};

TEST_F(ModuleHostTest, StatusOfAMachineWithoutSlotDisks) {
  HostRun run = RunHost(Args({"status"}), Options());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "Module Tessan (ID 4456448) version ")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Network storage: no disks\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "iSCSI port: 3260")) << run.out;

  run = RunHost(Args({"--raw", "status"}), Options());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "<Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\"")) << run.out;
}

TEST_F(ModuleHostTest, RequestsForDisksAndVolumesTheModuleDoesNotHaveFail) {
  struct Case {
    std::vector<std::string> command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"publish", "3", "1", "samba"}, "volume 3.1 is not known to the module"},
      {{"publish", "2", "4", "iscsi", "--address", "10.0.0.1"},
       "volume 2.4 is not known to the module"},
      {{"repartition", "3", "2"}, "there is no disk in slot 3"},
  };
  for (const Case& c : cases) {
    HostRun run = RunHost(Args(c.command), Options());
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "nkhost: " + c.message));
  }
}

TEST_F(ModuleHostTest, LargeOutputReachesTheModuleWithCarriageReturnsRemoved) {
  // About 100 KB in lines ending in CR LF; the module logs the whole text at
  // level 0.
  Tool("lsb_release",
       "i=1; while [ $i -le 3000 ]; do printf 'release line %04d of the stand-in tool\\r\\n' $i; "
       "i=$((i+1)); done");
  HostRun run = RunHost(Args({"-l", "0", "status"}), Options());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  size_t at = run.err.find("Got version: release line 0001 of the stand-in tool\n");
  ASSERT_NE(at, std::string::npos) << run.err.substr(0, 4000);
  size_t last = run.err.find("release line 3000 of the stand-in tool\n", at);
  EXPECT_NE(last, std::string::npos);
  EXPECT_GT(last - at, 65536u);
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
}

TEST_F(ModuleHostTest, ExitCodesAndSignalsReachTheModuleAsRawWaitStatuses) {
  // The module converts the raw status itself: code 3 becomes 3, a kill by
  // signal 9 becomes 9 << 8.
  struct Case {
    std::string body;
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exit 3", {}, "Failed to extract version info. Error code: 3\n"},
      {"echo partial; exit 1", {}, "Failed to extract version info. Error code: 1\n"},
      {"kill -9 $$", {}, "Failed to extract version info. Error code: 2304\n"},
      {"kill -TERM $$", {}, "Failed to extract version info. Error code: 3840\n"},
      // Over the time limit: killed by the host and reported like any kill.
      {"exec sleep 60",
       {"--time-limit", "1"},
       "Failed to extract version info. Error code: 2304\n"},
  };
  for (const Case& c : cases) {
    Tool("lsb_release", c.body);
    std::vector<std::string> command = c.options;
    command.push_back("status");
    HostRun run = RunHost(Args(command), Options());
    SCOPED_TRACE(c.body + "\n" + run.err);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(Contains(run.err, c.message));
  }
}

TEST_F(ModuleHostTest, AProgramThatCannotStartReachesTheModuleWithItsErrno) {
  unlink((dir_.Path() + "/bin/lsb_release").c_str());
  HostRun run = RunHost(Args({"status"}), Options(true));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "Failed to get version: lsb_release. Status: 2\n")) << run.err;
  EXPECT_TRUE(Contains(run.err, "cannot start 'lsb_release -sr': No such file or directory"));
}

TEST_F(ModuleHostTest, CtrlCWhileTheModuleWaitsForAProgramClosesItCleanly) {
  std::string pidFile = dir_.Path() + "/pid";
  Tool("lsb_release", "echo $$ > " + pidFile + "; exec sleep 60");
  CHostProcess host;
  ASSERT_TRUE(host.Start(Args({"-l", "0", "serve"}), Options()));
  pid_t pid = 0;
  for (int i = 0; i < 3000 && pid == 0; ++i) {
    std::string text = ReadFile(pidFile);
    if (!text.empty() && text.back() == '\n') pid = std::atoi(text.c_str());
    if (pid == 0) usleep(10000);
  }
  ASSERT_GT(pid, 0) << host.Err();
  host.Signal(SIGINT);
  HostRun run = host.Wait(60);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(kill(pid, 0), 0);  // the program did not outlive the host
  EXPECT_TRUE(Contains(run.err, "stopping on Interrupt"));
  EXPECT_TRUE(Contains(run.err, "nkhost module unloaded")) << run.err;
}

TEST_F(ModuleHostTest, TheServiceShowsTheStatusAskedForEvenWhenNothingChanged) {
  // The service prints every full status as it arrives, each once: the
  // start-up's is on the screen already, and the status asked for repeats it.
  CServedHost host;
  ASSERT_TRUE(host.Start(Args({}), Options())) << host.Process().Err();
  for (int i = 0; i < 2; ++i) {
    host.Give("status");
    std::string out;
    EXPECT_EQ(host.Outcome(&out), 0);
    EXPECT_TRUE(Contains(out, "Network storage: no disks\n")) << out;
  }
  HostRun run = host.Stop();
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST_F(ModuleHostTest, TheSerialNumberCommandReportsWhatTheModuleReads) {
  HostRun run = RunHost(Args({"serial"}), Options());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(Contains(run.err, "tavrin.xml cannot be read: the module keeps its serial number"))
      << run.err;
  dir_.WriteFile("work/tavrin.xml",
                 "<?xml version=\"1.0\"?><Tavrin><SerialNumber value=\"AB12CD\"/></Tavrin>");
  run = RunHost(Args({"serial"}), Options());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "Serial number read by the module: AB12CD")) << run.out;
}

// The global parameters take a refresh of the module to be applied (the next
// one: up to a minute when nothing else happens). The module's own scripts
// rewrite smb.conf and the targets configuration in a system tree of the
// test. As root, the host runs in a mount namespace of its own whose /dev is
// an overlay of the real one, and once the host waits for that refresh the
// test makes the slot links' directory appear there: the module refreshes on
// a slot change after a second, instead of a minute, and nothing outside the
// test's directory changes. Without root (or a namespace) the test waits the
// module's refresh period.
class GlobalParametersHostTest : public ModuleHostTest {
 protected:
  void SetUp() override {
    ModuleHostTest::SetUp();
    root_ = dir_.Path() + "/root";
    dir_.WriteFile("root/etc/samba/smb.conf",
                   "# test system\n[global]\n\tworkgroup = WORKGROUP\n\tserver string = "
                   "stand-in\n\n[printers]\n\tpath = /var/tmp\n");
    dir_.WriteFile("root/etc/tgt/targets.conf", "default-driver iscsi\nMaxConnections=4\n");
    for (const char* script : {"nksmb.sh", "targetsconfigurator.sh"}) {
      std::string link = dir_.Path() + "/work/scripts/" + script;
      unlink(link.c_str());
      ASSERT_EQ(
          symlink((std::string(NKHOST_SOURCE_DIR) + "/scripts/" + script).c_str(), link.c_str()),
          0);
    }
  }
  HostRunOptions Options() {
    HostRunOptions options = ModuleHostTest::Options();
    options.env.push_back("NK_SYSTEM_ROOT=" + root_);
    options.timeoutSeconds = 240;
    return options;
  }

  // Runs the host with the arguments, as described above.
  HostRun RunGlobal(const std::vector<std::string>& args) {
    HostRunOptions options = Options();
    if (geteuid() != 0 || system("unshare --mount --propagation private true 2>/dev/null") != 0) {
      return RunHost(Args(args), options);
    }
    mkdir((dir_.Path() + "/overlay").c_str(), 0755);
    mkdir((dir_.Path() + "/overlay/upper").c_str(), 0755);
    mkdir((dir_.Path() + "/overlay/work").c_str(), 0755);
    const std::string prefix =
        dir_.WriteFile("overlay/run.sh",
                       "#!/bin/sh\n"
                       "if [ \"${NK_OVERLAY_NAMESPACE-}\" != 1 ]; then\n"
                       "  NK_OVERLAY_NAMESPACE=1\n"
                       "  export NK_OVERLAY_NAMESPACE\n"
                       "  exec /usr/bin/unshare --mount --propagation private \"$0\" \"$@\"\n"
                       "fi\n"
                       "unset NK_OVERLAY_NAMESPACE\n"
                       "here=${0%/*}\n"
                       "/bin/mount -t overlay nkdev -o "
                       "\"lowerdir=/dev,upperdir=$here/upper,workdir=$here/work\" /dev "
                       "|| exit 3\n"
                       "exec \"$@\"\n",
                       true);
    options.prefix = {prefix};
    CHostProcess host;
    if (!host.Start(Args(args), options)) return HostRun();
    const std::string waiting = "Waiting for the module's next refresh";
    EXPECT_TRUE(host.AwaitOut(waiting)) << host.Out();
    // The slot directory appears in the host's own /dev (through its root),
    // and only there: never in this machine's /dev. Where it exists already,
    // a link appears in it.
    const std::string dev = "/proc/" + std::to_string(host.Pid()) + "/root/dev";
    const std::string slots = dev + "/disk/by-slot";
    struct statfs overlay;
    if (statfs(dev.c_str(), &overlay) == 0 && overlay.f_type == kOverlayMagic) {
      EXPECT_TRUE(mkdir((dev + "/disk").c_str(), 0755) == 0 || errno == EEXIST)
          << std::strerror(errno);
      if (mkdir(slots.c_str(), 0755) != 0) {
        EXPECT_EQ(symlink("../../nowhere", (slots + "/nk-test-refresh").c_str()), 0)
            << std::strerror(errno);
      }
    } else {
      ADD_FAILURE() << "the host's /dev is not the overlay: " << host.Err();
    }
    return host.Wait(options.timeoutSeconds);
  }
  std::string root_;
};

TEST_F(GlobalParametersHostTest, ASambaParameterIsChangedAndTheRestKept) {
  HostRun run = RunGlobal({"global", "samba", "workgroup=HOME", "log level=1"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "Global parameters applied")) << run.out;
  EXPECT_TRUE(Contains(run.out, "    workgroup = HOME\n")) << run.out;
  std::string conf = ReadFile(root_ + "/etc/samba/smb.conf");
  EXPECT_TRUE(Contains(conf, "workgroup = HOME")) << conf;
  EXPECT_TRUE(Contains(conf, "server string = stand-in")) << conf;
  EXPECT_TRUE(Contains(conf, "log level = 1")) << conf;
  EXPECT_TRUE(Contains(conf, "[printers]")) << conf;
  // The tgt list went back as it was.
  EXPECT_TRUE(Contains(ReadFile(root_ + "/etc/tgt/targets.conf"), "MaxConnections=4"));
}

TEST_F(GlobalParametersHostTest, AnUpdateTheFilesDoNotShowFails) {
  // A Samba script that accepts every change and keeps none.
  std::string link = dir_.Path() + "/work/scripts/nksmb.sh";
  unlink(link.c_str());
  dir_.WriteFile("work/scripts/nksmb.sh",
                 "#!/bin/sh\n[ \"$1\" = readconfig ] && printf '[global]\\nworkgroup = "
                 "WORKGROUP\\n'\nexit 0\n",
                 true);
  HostRun run = RunGlobal({"global", "samba", "workgroup=HOME"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(Contains(run.err,
                       "nkhost: Samba parameter 'workgroup' is 'WORKGROUP', not 'HOME', after the "
                       "update"))
      << run.err;
}

}  // namespace
}  // namespace testing
}  // namespace nkhost
}  // namespace nk
