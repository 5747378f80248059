// The host's XML requests (control code 2): their one reading (which the
// preview and the worker share), the preview on the request thread, then the worker's handling of
// every queued message with the refresh that follows a change. The server is canned: the operating
// system on vdc, a data disk vda in slot 3 with two partitions, and tools that answer from captured
// outputs. Every input starts from the same state.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>

#include "fuzz/fuzz_support.h"
#include "host/system_paths.h"
#include "ipc/pause.h"
#include "manager/host_message.h"
#include "manager/storage_manager.h"
#include "tests/support/test_host.h"

namespace {

using nk::testing::Argv;
using nk::testing::TestHost;

// Created once in LLVMFuzzerInitialize and used by every input after that; neither the host nor
// the manager is rebuilt between inputs.
TestHost* gHost = nullptr;
nk::StorageManager* gManager = nullptr;
// Copies of the manager's disks and configuration, taken when start-up has finished. Each input
// begins by copying them back, so what one input changes does not reach the next.
std::map<int32_t, nk::Disk>* gDisks = nullptr;
nk::CSystemConfig* gConfig = nullptr;

// The share's path is the mount point that the canned fstab line and /proc/mounts also give for
// partition 2, so the three answers describe one volume.
const char kSmbConf[] =
    "[global]\n   workgroup = WORKGROUP\n   server role = standalone server\n[disk3.2]\n"
    "   path = /mnt/zorv/3.2\n   valid users = admin\n   oplocks = no\n";
// LUN 1 is backed by the by-slot link that BuildServer points at vda1, so this listing and the
// fixture tree agree on the partition.
const char kTargets[] =
    "Target 1: iqn.vozizoduvivod:disk3.vol1.abc\n    System information:\n        Driver: "
    "iscsi\n        State: ready\n    LUN information:\n        LUN: 0\n            Type: "
    "controller\n            Backing store path: None\n        LUN: 1\n            Type: disk\n"
    "            Backing store path: /dev/disk/by-slot/3-part1\n    Account information:\n"
    "    ACL information:\n        10.0.0.7\n";

void CannedSystem(TestHost& host) {
  host.ExpectCapture("findmnt-root").Always();
  host.Expect({"scripts/networkstorage_nkfstab.sh", "read"})
      .Prints("LABEL=/mnt/zorv/3.2 /mnt/zorv/3.2 ext4 relatime,errors=remount-ro,nofail 0 0\n")
      .Always();
  host.Expect({"tgt-admin", "-s"}).Prints(kTargets).Always();
  host.Expect({"scripts/nksmb.sh", "readconfig"}).Prints(kSmbConf).Always();
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Prints("1:# canned\n").Always();
  host.Expect({"exportfs", "-v"})
      .Prints("/nfs3.1      \t10.0.0.9(rw,wdelay,root_squash,no_subtree_check,sec=sys)\n")
      .Always();
  // The answer holds a plain directive, a key=value setting and a target block. The block repeats
  // the target name and backing store of kTargets, so the configured and the running view match.
  host.Expect({"scripts/targetsconfigurator.sh", "-r"})
      .Prints(
          "default-driver iscsi\nMaxRecvDataSegmentLength=262144\n<target "
          "iqn.vozizoduvivod:disk3.vol1.abc>\nbacking-store /dev/disk/by-slot/3-part1\n"
          "</target>\n")
      .Always();
  host.Expect({"lsblk", "-bnr", "-o", "TYPE,NAME,SIZE,UUID,FSTYPE,LABEL,MOUNTPOINT", "/dev/vda"})
      .ReplaysCapture("lsblk-two-parts-settled")
      .Always();
  host.Expect({"service", "tgt", "status"}).ReplaysCapture("service-tgt-status").Always();
  host.Expect({"service", "smbd", "status"}).ReplaysCapture("service-smbd-status-running").Always();
  host.Expect({"service", "nfs-kernel-server", "status"})
      .ReplaysCapture("service-nfs-status")
      .Always();
  host.Expect({"lsb_release", "-sr"}).Prints("12\n").Always();
  host.ExpectCapture("tgtadm-version").Always();
  // The steps of the operations whose arguments do not depend on the
  // request succeed; the others are refused, which the operations survive.
  const std::vector<Argv> steps = {
      {"scripts/networkstorage_nkfstab.sh", "create"},
      {"scripts/networkstorage_nkfstab.sh", "rename", "/etc/fstab.nk", "/etc/fstab"},
      {"scripts/nksmb.sh", "create"},
      {"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"},
      {"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"},
      {"scripts/nkexports.sh", "create"},
      {"scripts/nkexports.sh", "rename", "/etc/exports", "/etc/exports.bak"},
      {"scripts/nkexports.sh", "rename", "/etc/exports.nk", "/etc/exports"},
      {"scripts/targetsconfigurator.sh", "-c"},
      {"scripts/targetsconfigurator.sh", "-m"},
      {"exportfs", "-ra"},
      {"tgt-admin", "--update", "ALL"},
      {"tgt-admin", "--execute"},
      {"service", "smbd", "restart"},
      {"service", "tgt", "restart"},
      {"parted", "-s", "/dev/vda", "mklabel", "gpt"},
  };
  for (const Argv& argv : steps) host.Expect(argv).Exits(0).Always();
  // Four volumes times four operations give 16 expectations; changeowner and nkstat add two for
  // each volume, 24 in all. The owner "admin" has to match the name passed to SetOwner in
  // LLVMFuzzerInitialize.
  for (const char* volume : {"/mnt/zorv/3.1", "/mnt/zorv/3.2", "/nfs3.1", "/nfs3.2"}) {
    for (const char* op : {"create", "mount", "umount", "remove"}) {
      host.Expect({"scripts/nkmount.sh", op, volume}).Exits(0).Always();
    }
    host.Expect({"scripts/nkmount.sh", "changeowner", "admin", volume}).Exits(0).Always();
    host.Expect({"scripts/nkstat.sh", volume}).Prints(std::string(volume) + "\n").Always();
  }
}

void BuildServer(nk::fuzz::FixtureTree& tree) {
  tree.BlockDisk("vdc");
  tree.File("/dev/vda");
  tree.BlockNode("/dev/vda1");
  tree.BlockNode("/dev/vda2");
  // The link targets are relative, so they stay inside the tree: from /dev/disk/by-slot,
  // "../../vda" climbs to /dev and names /dev/vda.
  tree.Link("/dev/disk/by-slot/3", "../../vda");
  tree.Link("/dev/disk/by-slot/3-part1", "../../vda1");
  tree.Link("/dev/disk/by-slot/3-part2", "../../vda2");
  // These mounts have to fit the canned answers: the root is on vdc, vda2 is on the path that
  // smb.conf shares, and vda1 is on the path that exportfs lists.
  tree.File("/proc/mounts",
            "/dev/vdc / ext4 rw,relatime 0 0\n/dev/vda2 /mnt/zorv/3.2 ext4 rw,relatime 0 0\n"
            "/dev/vda1 /nfs3.1 ext4 rw,relatime 0 0\n");
}

// The reading alone: a message that does not parse, or has no "Zorv",
// yields nothing, and every volume's oplocks request is one of the three.
void CheckReading(const std::vector<char>& bytes) {
  const nk::HostMessage message = nk::ReadHostMessage(std::string(bytes.begin(), bytes.end()));
  if (!message.parsed && message.hasRoot) std::abort();
  if (!message.hasRoot && (message.delta || message.hasServers || !message.storage.empty())) {
    std::abort();
  }
  for (const nk::StorageRequest& storage : message.storage) {
    for (const nk::VolumeRequest& volume : storage.volumes) {
      if (volume.oplocks != nk::kOplocksKeep && volume.oplocks != nk::kOplocksOn &&
          volume.oplocks != nk::kOplocksOff) {
        std::abort();
      }
    }
  }
}

// What the worker does with the queue, on this thread.
void ProcessQueue(nk::StorageManager& manager) {
  for (const std::string& text : manager.TakePendingMessages()) {
    try {
      if (manager.ProcessMessage(text)) manager.RefreshStorage(false);
    } catch (const boost::property_tree::ini_parser::ini_parser_error&) {
      // The worker ends such a refresh early and goes on.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Static because later inputs still work under this root, so the tree has to outlive this call.
  static nk::fuzz::FixtureTree tree("xml-request");
  BuildServer(tree);
  nk::SetSystemRootForTests(tree.root());
  static std::string work = nk::fuzz::ScratchDirectory("xml-request-work");
  // Comes before tavrin.xml is written, since that name is relative to the working directory.
  if (chdir(work.c_str()) != 0) return 1;
  nk::fuzz::WriteFile("tavrin.xml", "<Tavrin><SerialNumber value=\"ABC\"/></Tavrin>");
  nk::fuzz::InstallStandInPrograms(
      {"parted", "mkfs.ext4", "mount", "umount", "tgt-admin", "tgtd", "smbd", "exportfs"});
  // Returns at once whatever the duration, so pauses that go through the handler do not slow the
  // run.
  nk::SetPauseHandlerForTests([](std::chrono::milliseconds) {});
  // Every name resolves to user and group 1000, the ids given to SetOwner below, so the accounts
  // of the machine running the fuzzer do not matter.
  nk::StorageManager::SetUserLookupForTests([](const std::string&, uint32_t& uid, uint32_t& gid) {
    uid = 1000;
    gid = 1000;
    return true;
  });
  gHost = new TestHost();
  // The highest log level is 75, and Log drops a line when the threshold is above its level, so a
  // threshold of 1000 silences them all.
  gHost->SetThreshold(1000);
  gHost->RefuseUnexpectedQuietly();
  CannedSystem(*gHost);

  // Start-up as the worker does it, once.
  gManager = new nk::StorageManager();
  gManager->config.SetOwner("admin", 1000, 1000);
  gManager->LoadConfig();
  gManager->FindOsDisk();
  gManager->RefreshStorage(false);
  gManager->config.QueryVersions();
  // Handled directly, without the queue, and before the copies below are taken, so its effect is
  // part of the state that every input starts from.
  gManager->ProcessMessage("<Zorv Delta=\"0\"><Servers/></Zorv>");
  gDisks = new std::map<int32_t, nk::Disk>(gManager->disks);
  gConfig = new nk::CSystemConfig(gManager->config);
  gHost->Drain();
  gHost->ClearRecords();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nk::StorageManager& manager = *gManager;
  manager.disks = *gDisks;
  manager.config = *gConfig;
  manager.restoreDefaultsPending = false;
  manager.updateGlobalPending = false;
  manager.repartitioning = false;
  manager.TakePendingMessages();

  // The host hands over bytes and their length; there is no terminating zero.
  std::vector<char> bytes(reinterpret_cast<const char*>(data),
                          reinterpret_cast<const char*>(data) + size);
  CheckReading(bytes);
  manager.HandleMessage(bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(size));
  ProcessQueue(manager);
  // A second, valid request after whatever came before.
  const char follow[] =
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"2\" Disk=\"3\" "
      "Type=\"0\"/></NetworkStorage></Zorv>";
  manager.HandleMessage(follow, static_cast<int32_t>(sizeof follow - 1));
  ProcessQueue(manager);

  gHost->Drain();
  gHost->ClearRecords();
  return 0;
}
