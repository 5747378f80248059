// The steps of a model case: the host's requests (repartition, publish,
// withdraw, global settings, restart) and, in lifecycle cases, what happens
// to the disks (pulled, put back, replaced while the module runs or while the
// server is off, a new disk in an empty slot), each chosen from what the
// model holds.
#ifndef NK_TESTS_MODEL_MODEL_STEPS_H
#define NK_TESTS_MODEL_MODEL_STEPS_H

#include <map>
#include <set>
#include <string>

#include "tests/model/generated_state.h"
#include "tests/model/model_checks.h"

namespace nk {
namespace testing {

// The global settings compared as the files' readers hold them.
struct ExpectedGlobals {
  std::map<std::string, std::string> samba;
  std::map<std::string, std::string> tgt;
};
ExpectedGlobals Expected(const GlobalSettings& settings);
std::string Describe(const ExpectedGlobals& globals);

enum StepKind { kVolumeStep, kRepartitionStep, kGlobalStep, kRestoreStep, kDiskStep };
enum DiskEvent { kNoEvent, kPull, kReturn, kReplaceHot, kReplaceCold, kNewDisk };

struct Step {
  StepKind kind = kVolumeStep;
  std::string description;
  std::string message;  // the request's text (none for a restore)
  VolumeKey volume;
  Publication wanted;
  int slot = 0;
  int count = 0;
  ExpectedGlobals globals;
  bool reload = true;  // restart: load the module fresh, or open it again
  std::string early;   // restart: a request sent before the start
  // A disk step: what happens in slot; the disk put in (kReturn: the one
  // that left; kReplace*, kNewDisk: disk).
  DiskEvent event = kNoEvent;
  SimDisk disk;
  bool slowUdev = false;  // lsblk's first listing of the disk put in lacks its UUIDs
  bool quick = false;     // replaced before the module saw the slot empty
};

using Volumes = std::map<VolumeKey, Publication>;

// What the model holds of the slots, for choosing the next step.
struct SlotModel {
  std::map<int, std::string> held;   // slot: the serial of the disk in it
  std::map<int, SimDisk> left;       // slot: the disk that left it (on the shelf)
  std::set<int> system;              // slots of the disks the system uses
  std::map<int, std::string> names;  // slot: the kernel name its disk had last
  // Slots whose disk had left when the module was loaded again: a module
  // that keeps nothing of its slots across a restart no longer lists them.
  std::set<int> forgotten;
  std::set<int> replaced;  // slots that had another disk put in

  int foreignDisks = 0;  // disks made up so far
};

std::string Request(const std::string& body);
std::string Name(const VolumeKey& key);

// A host request, chosen from what the model holds. slots: the slots a
// repartition may name.
Step NextRequest(Random& random, const Volumes& expected, const ExpectedGlobals& current,
                 const std::vector<int>& slots);
// A lifecycle step: a disk event, a request for a disk the system uses, or a
// request for a volume a disk lacks; false (nothing chosen) for a request of
// NextRequest's.
bool NextLifecycleStep(Random& random, SlotModel& slots, const Volumes& expected, Step& step);

}  // namespace testing
}  // namespace nk

#endif
