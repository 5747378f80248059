// What findmnt prints as the root filesystem's source, followed through the
// kernel's block-device tree to the disks that carry the operating system.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/system_paths.h"
#include "manager/storage_manager.h"
#include "tests/support/test_host.h"

namespace {

nk::testing::TestHost* gHost = nullptr;
nk::testing::Expectation* gFindmnt = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A disk with a partition, a device-mapper device on two partitions, a
  // loop of links and a link out of /dev.
  static nk::fuzz::FixtureTree tree("findmnt");
  tree.BlockDisk("sda");
  tree.BlockPartition("sda", "sda1", 1);
  tree.BlockDisk("vdc");
  tree.BlockPartition("vdc", "vdc2", 2);
  tree.BlockDisk("dm-0");
  tree.Link("/sys/devices/virtual/block/dm-0/slaves/sda1", "../../sda/sda1");
  tree.Link("/sys/devices/virtual/block/dm-0/slaves/vdc2", "../../vdc/vdc2");
  tree.Link("/dev/mapper/root", "../dm-0");
  tree.Link("/dev/disk/by-uuid/0f3c", "../../sda1");
  tree.Link("/dev/loop-a", "loop-b");
  tree.Link("/dev/loop-b", "loop-a");
  tree.Link("/dev/outside", "/etc/passwd");
  tree.Link("/sys/class/block/dm-1", "../../devices/virtual/block/dm-1");
  tree.Link("/sys/devices/virtual/block/dm-1/slaves/dm-1", "../dm-1");
  tree.BlockNode("/dev/dm-1");
  nk::SetSystemRootForTests(tree.root());
  gHost = new nk::testing::TestHost();
  gHost->SetThreshold(1000);
  gHost->RefuseUnexpectedQuietly();
  gFindmnt = &gHost->Expect({"findmnt", "-n", "-o", "SOURCE", "/"}).Exits(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gFindmnt->Prints(text).Times(1);
  static nk::StorageManager manager;
  manager.FindOsDisk();
  if (manager.osDevice.empty() != manager.osDevices.empty()) __builtin_trap();
  for (const std::string& device : manager.osDevices) {
    if (manager.IsOsDisk(device) != nk::kIsOsDisk) __builtin_trap();
  }
  gHost->Drain();
  gHost->ClearRecords();
  return 0;
}
