// Per-operation status documents as the host receives them.
#include <gtest/gtest.h>

#include "manager/operation_status.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

// Sends one status per case for the disk in slot 3 and compares the single document that reaches
// the host. In these cases a volume above 0 yields a Volume element that also names the disk,
// while 0 and -1 yield a Disk element. A code of -6 goes out as 6 in progress and as -6 when
// final.
TEST(OperationStatus, DiskOrVolumeWithTheCodeNegatedWhileInProgress) {
  struct Case {
    int32_t code;
    bool final;
    int32_t volume;
    std::string element;
  } cases[] = {
      {-6, false, 2, "<Volume ID=\"2\" Status=\"6\" Disk=\"3\"/>"},
      {-6, true, 2, "<Volume ID=\"2\" Status=\"-6\" Disk=\"3\"/>"},
      {-5, true, -1, "<Disk ID=\"3\" Status=\"-5\"/>"},
      {-5, false, 0, "<Disk ID=\"3\" Status=\"5\"/>"},
      {0, false, 1, "<Volume ID=\"1\" Status=\"0\" Disk=\"3\"/>"},
      {0, true, 1, "<Volume ID=\"1\" Status=\"0\" Disk=\"3\"/>"},
  };
  Disk disk;
  disk.slot = 3;
  disk.device = "/dev/sdb";
  for (const Case& c : cases) {
    // A fresh host for each case keeps the count at one document.
    testing::TestHost host;
    SendStatus(disk, c.code, c.final, c.volume);
    auto documents = host.Documents();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].kind, NK_KIND_OPERATION_STATUS);
    EXPECT_EQ(documents[0].text, "<?xml ?><Zorv><NetworkStorage ID=\"4456448\">" + c.element +
                                     "</NetworkStorage></Zorv>");
  }
}

}  // namespace
}  // namespace nk
