// lsblk's listing of one disk: split into rows, then the whole refresh of a
// disk that reads it (sizes, volume limits, the joins with the system model).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/system_paths.h"
#include "ipc/pause.h"
#include "operations/block_rows.h"
#include "operations/inventory.h"
#include "sysconfig/system_config.h"
#include "tests/support/test_host.h"

namespace {

nk::testing::TestHost* gHost = nullptr;
nk::testing::Expectation* gListing = nullptr;
const char kColumns[] = "TYPE,NAME,SIZE,UUID,FSTYPE,LABEL,MOUNTPOINT";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static nk::fuzz::FixtureTree tree("block-rows");
  tree.BlockNode("/dev/vda1");
  tree.File("/dev/vda2");  // a stray node: the check reports it
  nk::SetSystemRootForTests(tree.root());
  nk::SetPauseHandlerForTests([](std::chrono::milliseconds) {});
  gHost = new nk::testing::TestHost();
  gHost->SetThreshold(1000);  // no log lines: they cost time and memory only
  gHost->RefuseUnexpectedQuietly();
  gListing = &gHost->Expect({"lsblk", "-bnr", "-o", kColumns, "/dev/vda"}).Exits(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<nk::BlockRow> rows = nk::ParseBlockRows(text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (!text.empty() && text.back() == '\n') --lines;
  if (!text.empty() && rows.size() != lines) std::abort();

  nk::Disk disk;
  disk.device = "/dev/vda";
  disk.slot = 3;
  disk.state = size % 2 == 0 ? nk::kNew : nk::kUnchanged;
  disk.volumes[1].device = "/dev/vda1";
  disk.volumes[2].device = "/dev/vda2";
  nk::CSystemConfig config;
  config.is64Bit = size % 3 == 0;
  nk::Mount mount;
  mount.device = "/dev/vda1";
  mount.mountPath = "/mnt/zorv/3.1";
  config.mounts.push_back(mount);
  nk::IniSection share;
  share.name = "disk3.1";
  share.entries = {{"path", "/mnt/zorv/3.1"}, {"oplocks", "no"}};
  config.sambaSections.push_back(share);

  gListing->Prints(text).Times(1);
  const bool refreshed = nk::RefreshDisk(disk, config);
  // A refresh that read rows leaves no volume of unknown type.
  for (const auto& entry : disk.volumes) {
    if (refreshed && entry.second.type == nk::kVolumeUnknown) std::abort();
  }
  gHost->Drain();
  gHost->ClearRecords();
  return 0;
}
