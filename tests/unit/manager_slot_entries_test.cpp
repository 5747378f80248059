// How the names of /dev/disk/by-slot/ are read: a whole disk is a name of
// digits, a partition one of digits "-part" digits whose first number, as
// the disk's slot is written, names its disk.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "manager/storage_manager.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace {

using testing::SystemTree;
using testing::TestHost;

struct SlotEntry {
  const char* name;
  const char* node;
};

TEST(SlotEntries, NamesOutsideTheTwoFormsAreIgnored) {
  TestHost host;
  SystemTree tree;
  for (const char* node : {"sda", "sdb", "sdb1", "sdb2", "sdb3", "sdb4", "sdc", "sdc1", "sdd"}) {
    tree.File(std::string("/dev/") + node);
  }
  const std::vector<SlotEntry> entries = {
      {"03", "sdb"},                  // slot 3
      {"3-part1", "sdb1"},            // volume 1 of slot 3
      {"3-part02", "sdb2"},           // volume 2: the number is read as a decimal
      {"03-part3", "sdb3"},           // not how slot 3 is written
      {"3-part1-part4", "sdb4"},      // not a partition name
      {"3-part", "sdb4"},             // no partition number
      {"3-partx", "sdb4"},            // no partition number
      {"3x-part4", "sdb4"},           // no slot number
      {"-part4", "sdb4"},             // no slot number
      {"3-part99999999999", "sdb4"},  // out of range
      {"12", "sdc"},                  // slot 12
      {"12-part7", "sdc1"},           // volume 7 of slot 12
      {"1-part2", "sdc1"},            // slot 1 has no disk link
      {"+5", "sdd"},                  // not a slot name
      {" 6", "sdd"},                  // not a slot name
  };
  for (const SlotEntry& entry : entries) {
    tree.Link(std::string("/dev/disk/by-slot/") + entry.name, std::string("../../") + entry.node);
  }
  StorageManager manager;
  manager.osDevice = "/dev/sda";
  manager.osDevices = {"/dev/sda"};
  EXPECT_TRUE(manager.DiscoverDisks());

  std::map<int32_t, std::map<int32_t, std::string>> found;
  for (const auto& disk : manager.disks) {
    for (const auto& volume : disk.second.volumes) {
      found[disk.first][volume.first] = volume.second.device;
    }
    found[disk.first];
  }
  const std::map<int32_t, std::map<int32_t, std::string>> expected = {
      {3, {{1, "/dev/sdb1"}, {2, "/dev/sdb2"}}},
      {12, {{7, "/dev/sdc1"}}},
  };
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(host.Programs().empty());
}

}  // namespace
}  // namespace nk
