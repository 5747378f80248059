// Helpers of the storage manager's tests: a scratch directory that becomes
// the working directory, and fixture trees that stand for /dev and /sys.
#ifndef NK_TESTS_UNIT_MANAGER_FIXTURE_H
#define NK_TESTS_UNIT_MANAGER_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "host/system_paths.h"

namespace nk {
namespace testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (boost::filesystem::temp_directory_path() / "nk-manager-XXXXXX").string();
    char* made = mkdtemp(&pattern[0]);
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~ScratchDirectory() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The module reads networkstorage.xml and tavrin.xml from the working
// directory: each test works in a scratch directory and goes back after.
class WorkingDirectory {
 public:
  WorkingDirectory() {
    char* previous = getcwd(nullptr, 0);
    previous_ = previous;
    std::free(previous);
    EXPECT_EQ(chdir(scratch_.path().c_str()), 0);
  }
  ~WorkingDirectory() { EXPECT_EQ(chdir(previous_.c_str()), 0); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  const std::string& path() const { return scratch_.path(); }

 private:
  ScratchDirectory scratch_;
  std::string previous_;
};

// A fixture tree that the module's system reads see as "/".
class SystemTree {
 public:
  SystemTree() { SetSystemRootForTests(scratch_.path()); }
  ~SystemTree() { SetSystemRootForTests(""); }
  SystemTree(const SystemTree&) = delete;
  SystemTree& operator=(const SystemTree&) = delete;

  std::string Local(const std::string& absolute) const { return scratch_.path() + absolute; }

  // An empty file (a device node stands in as one), with its directories.
  void File(const std::string& absolute, const std::string& content = std::string()) {
    boost::filesystem::create_directories(boost::filesystem::path(Local(absolute)).parent_path());
    std::ofstream(Local(absolute)) << content;
  }
  void Directory(const std::string& absolute) {
    boost::filesystem::create_directories(Local(absolute));
  }
  // A symbolic link at absolute whose text is target, as the system has it
  // (relative targets stay relative; absolute ones point into the tree).
  void Link(const std::string& absolute, const std::string& target) {
    boost::filesystem::create_directories(boost::filesystem::path(Local(absolute)).parent_path());
    std::string text = !target.empty() && target[0] == '/' ? Local(target) : target;
    boost::filesystem::create_symlink(text, Local(absolute));
  }
  void Remove(const std::string& absolute) { boost::filesystem::remove_all(Local(absolute)); }

  // A whole disk in the block-device tree: /sys/class/block/NAME linking to
  // its directory under /sys/devices, and its device node.
  void BlockDisk(const std::string& name) {
    Directory("/sys/devices/virtual/block/" + name);
    Link("/sys/class/block/" + name, "../../devices/virtual/block/" + name);
    File("/dev/" + name);
  }
  // A partition of disk: its directory lies inside the disk's and holds a
  // "partition" file.
  void BlockPartition(const std::string& disk, const std::string& name, int number) {
    std::string directory = "/sys/devices/virtual/block/" + disk + "/" + name;
    File(directory + "/partition", std::to_string(number) + "\n");
    Link("/sys/class/block/" + name, "../../devices/virtual/block/" + disk + "/" + name);
    File("/dev/" + name);
  }
  // A stacked device (device-mapper, md) on the given lower devices.
  void BlockStack(const std::string& name, const std::vector<std::string>& lower) {
    std::string directory = "/sys/devices/virtual/block/" + name;
    Directory(directory + "/slaves");
    for (const std::string& device : lower) {
      Link(directory + "/slaves/" + device, "../../" + device);
    }
    Link("/sys/class/block/" + name, "../../devices/virtual/block/" + name);
    File("/dev/" + name);
  }

 private:
  ScratchDirectory scratch_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

}  // namespace testing
}  // namespace nk

#endif
