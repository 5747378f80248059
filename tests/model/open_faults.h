// Faults the lifecycle cases find that are known and being mended: a
// finding one of them covers is printed and counted, not failed, while the
// fault is listed as open. NK_MODEL_OPEN_FAULTS names which are (a comma list
// of their numbers; "none" switches every invariant on); unset, every fault
// of kOpenFaults is.
#ifndef NK_TESTS_MODEL_OPEN_FAULTS_H
#define NK_TESTS_MODEL_OPEN_FAULTS_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/model/generated_state.h"
#include "tests/model/model_checks.h"

namespace nk {
namespace testing {

// What a case has done to its slots, as far as the open faults need it.
struct SlotHistory {
  std::set<int> leftAtStep;        // slots whose disk had left when the step began
  int repartitionSlot = 0;         // the step's repartition, 0 for none
  std::set<int> writtenSlots;      // the slots whose disks the step's programs wrote to
  bool missingVolume = false;      // the step asked for a volume its disk lacks
  std::set<int> replacedHot;       // another disk came while the module ran
  std::set<int> replacedCold;      // another disk came while the server was off
  std::set<int> backAfterRestart;  // the disk came back after the module was loaded again
  std::set<int> sameNameBack;      // the disk came back under the kernel name it had
  std::set<int> reusedName;        // the disk has the kernel name of a disk that left another slot
  std::set<int> slowReturn;        // the disk came back, udev slow to describe it
  std::set<int> system;            // disks the system uses
  std::set<VolumeKey> stale;       // names with entries from an earlier life
  std::set<VolumeKey> crlf;        // module fstab lines ending with a carriage return
};

struct OpenFault {
  int number;  // in the list
  const char* what;
  bool (*covers)(const Finding& finding, const SlotHistory& history);
};
extern const std::vector<OpenFault> kOpenFaults;

// The open faults that cover a finding (by NK_MODEL_OPEN_FAULTS), or none.
const OpenFault* OpenFaultFor(const Finding& finding, const SlotHistory& history);
// The faults taken as open, for the summary line.
std::string OpenFaultList();

}  // namespace testing
}  // namespace nk

#endif
