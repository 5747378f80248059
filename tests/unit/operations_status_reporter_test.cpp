// The operations' status reports reach the reporter in place: the host's by
// default, a test's own while it is installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/filesystem.h"
#include "operations/status_reporter.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

class CRecordingReporter : public CStatusReporter {
 public:
  void Report(const Disk& disk, int32_t code, bool final, int32_t volume) override {
    reports.push_back(std::to_string(disk.slot) + "." + std::to_string(volume) + " " +
                      std::to_string(code) + (final ? " final" : " going on"));
  }
  std::vector<std::string> reports;
};

TEST(StatusReporterTest, OperationsReportToTheReporterInPlaceAndOnlyThere) {
  TestHost host;
  SystemTree tree;
  tree.AddSlotDisk();
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);

  CRecordingReporter recording;
  CStatusReporter* before = SetStatusReporterForTests(&recording);
  EXPECT_EQ(before, nullptr);
  EXPECT_FALSE(MountVolume(disk, config, 7));
  SendStatus(disk, -5, false, -1);
  EXPECT_EQ(SetStatusReporterForTests(nullptr), &recording);
  EXPECT_EQ(recording.reports, (std::vector<std::string>{"3.7 -10 final", "3.-1 -5 going on"}));
  EXPECT_TRUE(Statuses(host).empty());

  // Back to the host's reporter: a status document per report.
  EXPECT_FALSE(MountVolume(disk, config, 7));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.7: -10"}));
  EXPECT_EQ(recording.reports.size(), 2u);
}

}  // namespace
}  // namespace nk
