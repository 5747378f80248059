// The disks' own word on their health: smartctl's JSON output (captured, or
// written from its schema where no such disk was at hand) read into
// readings, and what a reading says against the one before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "ipc/commands.h"
#include "operations/disk_health.h"
#include "tests/support/test_host.h"

namespace nk {
namespace {

// The captures sit in a health directory next to the one CaptureDirectory names, and only the
// .stdout part is parsed. A reading therefore rests on the JSON alone; the exit status smartctl
// ended with is not consulted.
HealthReading Reading(const std::string& capture) {
  return ParseSmartctlJson(
      testing::ReadFile(testing::CaptureDirectory() + "/../health/" + capture + ".stdout"));
}

// Each capture is read afresh and compared field by field. A reading that is not available must
// still leave passed false and the serial empty, so that code which looks at passed alone does not
// take a silent disk for a healthy one.
TEST(ParseSmartctlJson, EachKindOfDisk) {
  struct Case {
    const char* capture;
    bool available;
    bool passed;
    const char* serial;
    const char* figures;  // available: the figures; otherwise why not
  };
  // available and passed are separate answers: the failing SATA disk is available with passed
  // false, since it did report, and what it reported is bad. The worn one still passes with 8
  // pending sectors, which is why JudgeHealth looks at the counts as well.
  const Case cases[] = {
      {"smartctl-sata-healthy", true, true, "WD-CA1K2B3C",
       "reallocated 0, pending 0, offline uncorrectable 0"},
      {"smartctl-sata-worn-after", true, true, "WD-CA1K2B3C",
       "reallocated 12, pending 8, offline uncorrectable 2"},
      {"smartctl-sata-failing", true, false, "WD-CA1K2B3C",
       "reallocated 2016, pending 48, offline uncorrectable 40"},
      {"smartctl-nvme-healthy", true, true, "S5GXNF0R123456A",
       "critical warning 0x00, percentage used 3%, media errors 0"},
      {"smartctl-nvme-critical", true, false, "S5GXNF0R123456A",
       "critical warning 0x01, percentage used 104%, media errors 6"},
      {"smartctl-no-smart", false, false, "", "/dev/disk/by-slot/3: Unable to detect device type"},
      {"smartctl-usb-bridge", false, false, "",
       "/dev/disk/by-slot/3: Unknown USB bridge [0x152d:0x0578 (0x508)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    HealthReading reading = Reading(c.capture);
    EXPECT_EQ(reading.available, c.available);
    EXPECT_EQ(reading.passed, c.passed);
    EXPECT_EQ(reading.serial, c.serial);
    // One column serves both kinds of row. The healthy NVMe row compares the text HealthFigures
    // builds from the numbers, the USB bridge row compares reading.why, which starts with the
    // device path as smartctl was given it.
    EXPECT_EQ(c.available ? HealthFigures(reading) : reading.why, c.figures);
  }
  EXPECT_TRUE(Reading("smartctl-nvme-healthy").nvme);
  EXPECT_FALSE(Reading("smartctl-sata-healthy").nvme);
  // What is no smartctl output at all.
  EXPECT_EQ(ParseSmartctlJson("").why, "smartctl printed nothing");
  // Three degrees of useless output get three different reasons: no text, text that does not
  // parse, and valid JSON that lacks the assessment.
  EXPECT_EQ(ParseSmartctlJson("Segmentation fault\n").why, "smartctl's output is no JSON");
  EXPECT_EQ(ParseSmartctlJson("{\"smartctl\": {\"exit_status\": 2}}").why,
            "the disk gives no SMART health assessment");
  // An assessment that is not a boolean counts as none. Were "maybe" taken for either value, the
  // disk would be reported healthy or failing on no evidence.
  EXPECT_FALSE(ParseSmartctlJson("{\"smart_status\": {\"passed\": \"maybe\"}}").available);
}

// Each row judges one reading against the one before it. Findings are what is new, the two flags
// are the state: unchanged counts of 8 pending sectors give worn true with an empty list.
TEST(JudgeHealth, WhatNeedsAPerson) {
  struct Case {
    const char* name;
    const char* before;  // null: the first reading of the disk
    const char* now;
    bool failing;
    bool worn;
    // Compared as a whole vector, so the order counts too: the failed assessment comes first, and
    // reallocated sectors follow pending and offline uncorrectable ones.
    std::vector<std::string> findings;
  };
  // Without an earlier reading, pending and offline uncorrectable counts are measured from 0, so 8
  // pending is reported as grown from 0 to 8. Reallocated sectors are not: 12 on a first reading
  // gives no finding, while 5 followed by 12 does.
  const Case cases[] = {
      {"a healthy disk", nullptr, "smartctl-sata-healthy", false, false, {}},
      {"healthy, read again", "smartctl-sata-healthy", "smartctl-sata-healthy", false, false, {}},
      // Reallocated sectors a disk brings along are no news; pending ones are.
      {"first reading of a disk with 5 reallocated",
       nullptr,
       "smartctl-sata-worn-before",
       false,
       false,
       {}},
      {"counts grew within the hour",
       "smartctl-sata-worn-before",
       "smartctl-sata-worn-after",
       false,
       true,
       {"pending sectors grew from 0 to 8", "offline uncorrectable sectors grew from 0 to 2",
        "reallocated sectors grew from 5 to 12"}},
      {"the same counts an hour later: nothing new",
       "smartctl-sata-worn-after",
       "smartctl-sata-worn-after",
       false,
       true,
       {}},
      {"first reading with pending sectors",
       nullptr,
       "smartctl-sata-worn-after",
       false,
       true,
       {"pending sectors grew from 0 to 8", "offline uncorrectable sectors grew from 0 to 2"}},
      {"the assessment fails",
       "smartctl-sata-worn-after",
       "smartctl-sata-failing",
       true,
       true,
       {"the overall assessment is FAILED", "pending sectors grew from 8 to 48",
        "offline uncorrectable sectors grew from 2 to 40",
        "reallocated sectors grew from 12 to 2016"}},
      {"still failing: said again",
       "smartctl-sata-failing",
       "smartctl-sata-failing",
       true,
       true,
       {"the overall assessment is FAILED"}},
      {"a healthy NVMe disk", nullptr, "smartctl-nvme-healthy", false, false, {}},
      {"NVMe critical warning, worn out, media errors",
       "smartctl-nvme-healthy",
       "smartctl-nvme-critical",
       true,
       true,
       {"the overall assessment is FAILED", "NVMe critical warning 0x01",
        "media errors grew from 0 to 6", "percentage used reached 104%"}},
      {"no SMART: nothing to judge", nullptr, "smartctl-no-smart", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a local because JudgeHealth takes a pointer to it. The default reading made for a
    // null row is not handed over; the null pointer below is what says there was no earlier
    // reading.
    HealthReading before = c.before != nullptr ? Reading(c.before) : HealthReading();
    HealthVerdict verdict = JudgeHealth(c.before != nullptr ? &before : nullptr, Reading(c.now));
    EXPECT_EQ(verdict.failing, c.failing);
    EXPECT_EQ(verdict.worn, c.worn);
    EXPECT_EQ(verdict.findings, c.findings);
  }
}

// smartctl itself, where installed, on a device that has no SMART (a file
// reached through a link, as the slot link is): the reading says why.
TEST(DiskHealthTool, ADeviceWithoutSmartCannotReportHealth) {
  // The PATH of an ordinary user often leaves out /usr/sbin, so the usual place is tried before
  // the test gives up.
  std::string smartctl = FindProgram("smartctl");
  if (smartctl.empty() && boost::filesystem::exists("/usr/sbin/smartctl")) {
    smartctl = "/usr/sbin/smartctl";
  }
  if (smartctl.empty()) GTEST_SKIP() << "smartctl is not installed";
  namespace fs = boost::filesystem;
  fs::path dir = fs::temp_directory_path() / fs::unique_path();
  fs::create_directories(dir);
  std::string image = (dir / "disk.img").string();
  std::string link = (dir / "3").string();
  std::string out = (dir / "out").string();
  // truncate makes a sparse 8 MiB file, so no real disk and no root rights are needed. The link is
  // named 3 and stands in for a slot link.
  ASSERT_EQ(std::system(("truncate -s 8M " + image + " && ln -s " + image + " " + link).c_str()),
            0);
  // The exit status is ignored on purpose: smartctl ends non-zero for a device it cannot open, and
  // the reason wanted here is in its JSON. stderr is dropped so that it cannot mix with that JSON.
  std::system((smartctl + " -j -i -H -A " + link + " >" + out + " 2>/dev/null").c_str());
  HealthReading reading = ParseSmartctlJson(testing::ReadFile(out));
  fs::remove_all(dir);
  EXPECT_FALSE(reading.available);
  // The reason names the link that was passed in, not the image file it leads to, so a message
  // about a disk keeps the slot's name.
  EXPECT_EQ(reading.why, link + ": Unable to detect device type");
}

}  // namespace
}  // namespace nk
