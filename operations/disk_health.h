// A disk's own word on its health: smartctl's JSON output read into a
// record, and what a reading says against the one before it.
#ifndef NK_OPERATIONS_DISK_HEALTH_H
#define NK_OPERATIONS_DISK_HEALTH_H

#include <cstdint>
#include <string>
#include <vector>

namespace nk {

// One reading of smartctl -j -i -H -A. A count the disk does not report is
// -1.
struct HealthReading {
  bool available = false;  // the disk gave an overall assessment
  std::string why;         // not available: smartctl's own words
  bool passed = false;     // the overall assessment
  bool nvme = false;
  std::string serial;
  std::string model;
  // ATA attributes 5, 197 and 198 (raw values); SCSI's grown defect list as
  // the reallocated count.
  int64_t reallocated = -1;
  int64_t pending = -1;
  int64_t uncorrectable = -1;
  // NVMe health log.
  int64_t criticalWarning = -1;
  int64_t percentageUsed = -1;
  int64_t mediaErrors = -1;
};

// Reads smartctl's JSON text. A text that is no JSON, or holds no overall
// assessment, gives a reading that is not available, with the reason
// smartctl printed (its first error message).
HealthReading ParseSmartctlJson(const std::string& text);

// The figures of a reading as the log and the status show them:
// "reallocated 0, pending 0, offline uncorrectable 0" or "critical warning
// 0x00, percentage used 3%, media errors 0"; counts the disk does not report
// are left out.
std::string HealthFigures(const HealthReading& reading);

// What a reading says, given the one before it of the same disk (null for
// the first one the module takes of it).
struct HealthVerdict {
  bool failing = false;  // the overall assessment failed, or an NVMe critical warning
  bool worn = false;     // bad sectors or media errors: the disk works but wears out
  // What needs a person, each a phrase: "the overall assessment is FAILED",
  // "3 new pending sectors", "reallocated sectors grew from 5 to 12", ...
  std::vector<std::string> findings;
};
HealthVerdict JudgeHealth(const HealthReading* before, const HealthReading& now);

// Asks the disk in the slot (through its slot link) for its health, through
// the host. started is false when smartctl could not be started.
HealthReading ReadDiskHealth(int32_t slot, bool& started);

}  // namespace nk

#endif
