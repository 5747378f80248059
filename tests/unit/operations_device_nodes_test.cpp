// One listing of /dev shared by the partition-node checks of every disk,
// against the check it replaced (kept below as the reference: a listing of
// /dev and a regular expression per disk), on generated /dev trees: the
// answers and the log lines must come out the same.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/system_paths.h"
#include "operations/partition_nodes.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

namespace fs = boost::filesystem;
using testing::TestHost;

namespace reference {

bool ValidatePartitionNodes(const Disk& disk) {
  boost::regex pattern;
  try {
    pattern.assign(EscapeForPattern(disk.device) + "\\d+", boost::regex::ECMAScript);
  } catch (const boost::regex_error&) {
    Log(kLogFailure, "Regular expression error, cannot validate device %s.", disk.device.c_str());
    return true;
  }

  boost::system::error_code error;
  fs::directory_iterator entry(SystemPath("/dev"), error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::string path = "/dev/" + entry->path().filename().string();
    bool matches = false;
    try {
      matches = boost::regex_match(path, pattern);
    } catch (const std::runtime_error&) {
      Log(kLogFailure, "Regular expression error, cannot validate device %s.", path.c_str());
      return true;
    }
    if (!matches) continue;
    boost::system::error_code statusError;
    if (fs::status(entry->path(), statusError).type() != fs::block_file) {
      Log(kLogFailure,
          "Validating partitions on  %s: found %s, which is not a block device. Please reboot to "
          "get it fixed.",
          disk.device.c_str(), path.c_str());
      return false;
    }
  }
  if (error) {
    Log(kLogFailure, "Error {%s} while iterating through /dev to validate %s.",
        error.message().c_str(), disk.device.c_str());
  }
  return true;
}

}  // namespace reference

// A block device of this machine that the generated nodes can link to;
// empty when there is none (every generated node is then a stray file).
std::string SomeBlockDevice() {
  boost::system::error_code error;
  for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
    boost::system::error_code statusError;
    if (fs::status(it->path(), statusError).type() == fs::block_file) return it->path().string();
  }
  return std::string();
}

class CDevTree {
 public:
  CDevTree() {
    root_ = fs::temp_directory_path() / fs::unique_path("nk-nodes-%%%%-%%%%");
    fs::create_directories(root_ / "dev");
    SetSystemRootForTests(root_.string());
  }
  ~CDevTree() {
    SetSystemRootForTests("");
    boost::system::error_code error;
    fs::remove_all(root_, error);
  }
  CDevTree(const CDevTree&) = delete;
  CDevTree& operator=(const CDevTree&) = delete;

  // A node of the given kind: 0 a block device (when the machine has one),
  // 1 a regular file, 2 a directory, 3 a link to nothing.
  void Add(const std::string& name, int kind, const std::string& block) {
    fs::path path = root_ / "dev" / name;
    boost::system::error_code error;
    if (fs::symlink_status(path, error).type() != fs::file_not_found) return;
    if (kind == 0 && !block.empty()) {
      fs::create_symlink(block, path);
    } else if (kind == 2) {
      fs::create_directory(path);
    } else if (kind == 3) {
      fs::create_symlink(root_ / "dev" / "nothing-here", path);
    } else {
      std::ofstream(path.string()) << "stray";
    }
  }
  void RemoveDev() { fs::remove_all(root_ / "dev"); }

 private:
  fs::path root_;
};

Disk DiskAt(const std::string& device) {
  Disk disk;
  disk.device = device;
  return disk;
}

// The answers of every disk's check, then the log lines.
template <typename Check>
std::string Outcome(const std::vector<std::string>& devices, Check check) {
  TestHost host;
  std::string text;
  for (const std::string& device : devices) {
    text += device + (check(DiskAt(device)) ? ": sane\n" : ": stray node\n");
  }
  for (const auto& line : host.Logs()) text += line.message + "\n";
  return text;
}

TEST(DeviceNodes, OneListingForEveryDiskAnswersAsAListingPerDisk) {
  const std::string block = SomeBlockDevice();
  const std::vector<std::string> stems = {"sdb",  "sdba",    "sdc", "sd",   "s.b",
                                          "sd(b", "nvme0n1", "vdz", "sdb1x"};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    CDevTree tree;
    for (int i = 0; i < 40; ++i) {
      const std::string& stem = stems[random() % stems.size()];
      std::string name = stem;
      switch (random() % 6) {
        case 0:
          break;  // the whole disk's node
        case 1:
          name += "x" + std::to_string(random() % 3);
          break;
        case 2:
          name += "p" + std::to_string(random() % 4);
          break;
        default:
          name += std::to_string(random() % 16);
          break;
      }
      // Mostly block devices, so that the checks get past the first entry.
      tree.Add(name, random() % 4 == 0 ? int(1 + random() % 3) : 0, block);
    }
    std::vector<std::string> devices;
    for (const std::string& stem : stems) devices.push_back("/dev/" + stem);
    devices.insert(devices.end(), {"", "/dev/", "/dev/sdb/", "/sdb", "/dev/disk/by-slot/3"});

    const std::string expected = Outcome(devices, reference::ValidatePartitionNodes);
    CDeviceNodes shared;
    EXPECT_EQ(expected, Outcome(devices, [&shared](const Disk& d) { return shared.Validate(d); }))
        << "seed " << seed;
    EXPECT_EQ(expected, Outcome(devices, ValidatePartitionNodes)) << "seed " << seed;
  }
}

TEST(DeviceNodes, UnreadableDevIsReportedForEveryDisk) {
  CDevTree tree;
  tree.RemoveDev();
  const std::vector<std::string> devices = {"/dev/sdb", "/dev/sdc"};
  CDeviceNodes shared;
  std::string actual = Outcome(devices, [&shared](const Disk& d) { return shared.Validate(d); });
  EXPECT_EQ(Outcome(devices, reference::ValidatePartitionNodes), actual);
  EXPECT_NE(actual.find("while iterating through /dev to validate /dev/sdc."), std::string::npos);
}

}  // namespace
}  // namespace nk
