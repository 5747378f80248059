// The fstab listing of the fstab script, each line matched with the mount
// table's records by mount point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sysconfig/config_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<nk::Mount> mounts(3);
  mounts[0].device = "/dev/vdc";
  mounts[0].mountPath = "/";
  mounts[1].device = "/dev/vda1";
  mounts[1].mountPath = "/mnt/zorv/3.1";
  mounts[2].device = "/mnt/zorv/3.1";
  mounts[2].mountPath = "/nfs3.1";
  for (const std::string& line : nk::fuzz::Lines(text)) {
    if (nk::Mount* m = nk::MatchFstabLine(line, mounts)) {
      if (m < &mounts[0] || m > &mounts[2] || !m->fstabEntry) __builtin_trap();
      nk::DescribeMount(*m);
    }
  }
  return 0;
}
