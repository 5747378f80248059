// Pieces shared by the fuzz targets: scratch directories that disappear at
// exit, a fixture tree that the module's system reads see as "/", a directory
// of stand-in programs for the PATH, and a reader that takes structured values
// from the fuzzer's bytes.
#ifndef NK_FUZZ_FUZZ_SUPPORT_H
#define NK_FUZZ_FUZZ_SUPPORT_H

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace nk {
namespace fuzz {

// A fresh directory, removed with its content when the fuzzer exits. It lies
// in memory where the system offers that (/dev/shm), so that the module's
// flushed saves cost no disk time.
inline std::string ScratchDirectory(const char* tag) {
  static std::vector<std::string>* made = nullptr;
  if (made == nullptr) {
    made = new std::vector<std::string>();
    std::atexit([] {
      for (const std::string& path : *made) {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
      }
    });
  }
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/nk-fuzz-" + tag + "-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) std::abort();
  made->push_back(pattern);
  return pattern;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
  if (!parent.empty()) boost::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A tree that stands for "/" (point the module at it with
// SetSystemRootForTests).
class FixtureTree {
 public:
  explicit FixtureTree(const char* tag) : root_(ScratchDirectory(tag)) {}

  const std::string& root() const { return root_; }
  std::string Local(const std::string& absolute) const { return root_ + absolute; }

  void File(const std::string& absolute, const std::string& content = std::string()) {
    WriteFile(Local(absolute), content);
  }
  void Link(const std::string& absolute, const std::string& target) {
    boost::filesystem::create_directories(boost::filesystem::path(Local(absolute)).parent_path());
    boost::system::error_code ignored;
    boost::filesystem::remove(Local(absolute), ignored);
    boost::filesystem::create_symlink(target, Local(absolute), ignored);
  }
  // A block device node where the process may make one (root), an empty file
  // otherwise.
  void BlockNode(const std::string& absolute) {
    boost::filesystem::create_directories(boost::filesystem::path(Local(absolute)).parent_path());
    if (mknod(Local(absolute).c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0) File(absolute);
  }
  // A whole disk of the kernel's block-device tree, and its node.
  void BlockDisk(const std::string& name) {
    boost::filesystem::create_directories(Local("/sys/devices/virtual/block/" + name));
    Link("/sys/class/block/" + name, "../../devices/virtual/block/" + name);
    BlockNode("/dev/" + name);
  }
  void BlockPartition(const std::string& disk, const std::string& name, int number) {
    std::string directory = "/sys/devices/virtual/block/" + disk + "/" + name;
    File(directory + "/partition", std::to_string(number) + "\n");
    Link("/sys/class/block/" + name, "../../devices/virtual/block/" + disk + "/" + name);
    BlockNode("/dev/" + name);
  }

 private:
  std::string root_;
};

// A directory of programs that do nothing, put first in the PATH, so that the
// module finds the tools it checks for.
inline void InstallStandInPrograms(const std::vector<std::string>& names) {
  std::string bin = ScratchDirectory("bin");
  for (const std::string& name : names) {
    std::string file = bin + "/" + name;
    WriteFile(file, "#!/bin/sh\nexit 0\n");
    chmod(file.c_str(), 0755);
  }
  const char* path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
}

// Takes values from the front of the fuzzer's bytes; past the end every value
// is zero and every text empty.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }
  size_t left() const { return size_ - offset_; }

  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint16_t Word16() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  // Up to count bytes as they stand.
  std::string Take(size_t count) {
    size_t n = count < left() ? count : left();
    std::string text(reinterpret_cast<const char*>(data_ + offset_), n);
    offset_ += n;
    return text;
  }
  // The bytes up to the next separator (consumed, not returned), or all that
  // is left.
  std::string Until(char separator) {
    std::string text;
    while (offset_ < size_) {
      char c = static_cast<char>(data_[offset_++]);
      if (c == separator) break;
      text.push_back(c);
    }
    return text;
  }
  std::string Rest() { return Take(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace fuzz
}  // namespace nk

#endif
