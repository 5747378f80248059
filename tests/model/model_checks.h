// What the files and the simulated kernel grant, read by the test itself, and
// the checks made after every step of the model test.
#ifndef NK_TESTS_MODEL_MODEL_CHECKS_H
#define NK_TESTS_MODEL_MODEL_CHECKS_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/model/file_reading.h"
#include "tests/model/generated_state.h"
#include "tests/support/simulated_system.h"

namespace nk {
namespace testing {

// One thing a check found wrong: its tag ("[volume]", "[write]", ...), the
// slot and volume it concerns (0 when none, or the whole slot) and what.
struct Finding {
  std::string tag;
  int slot = 0;
  int volume = 0;
  std::string text;
  std::string Line() const;
};
// A finding whose slot and volume are read from the names in its text
// (/mnt/zorv/S.V, /nfsS.V, diskS.V, diskS.volV, disk S).
Finding Found(const std::string& tag, const std::string& text);

// The system as it stands after a step.
struct SystemView {
  std::string root;
  std::string fstabText, smbText, exportsText, targetsText;
  FstabReading fstab;
  SmbReading smb;
  ExportsReading exports;
  TargetsReading targets;
  std::vector<SimDisk> disks;
  std::vector<SimMount> mounts;
  std::vector<SimExport> kernel;
  std::vector<SimTarget> served;
  std::set<std::string> immutable;  // directories chattr +i marked
  std::string ResolveDevice(const std::string& path) const;
  // A mount of a partition still in the server, or of another device.
  bool Live(const SimMount& mount) const;
  // The disk in a slot now; null when none.
  const SimDisk* InSlot(int slot) const;
};

// What the files grant one volume; faults: how its lines fall short of one
// whole publication.
struct Granted {
  Publication publication;
  std::string location;  // share name, export path or target name
  std::vector<std::string> faults;
};
Granted GrantedTo(const SystemView& view, int slot, int volume);

// Faults that belong to no single volume: a partition served as a LUN while
// mounted, a share left on an unmounted volume, a kernel table or daemon out
// of step with its file, a second [global].
std::vector<std::string> SystemFaults(const SystemView& view);

// The administrator's lines of each file, in order.
struct ForeignState {
  std::vector<std::string> fstab, smb, exports, targets;
};
ForeignState Foreign(const SystemView& view);
std::vector<std::string> CompareForeign(const ForeignState& before, const ForeignState& after);

// The global settings as the files hold them: smb.conf's [global] (key
// lower-cased, the last value of a key counting; include lines aside) and
// the tgt global parameters in order.
struct GlobalSettings {
  std::map<std::string, std::string> samba;
  std::vector<std::pair<std::string, std::string>> tgt;
};
GlobalSettings GlobalsOf(const SystemView& view);
std::string Describe(const GlobalSettings& settings);

// The full status document checked against the files: every volume's type,
// location and addresses, the volume counts and the global settings.
// Slots whose disks the status does not describe from the files: disks that
// left their slots (listed without device or publications) and the system's
// disks (not listed at all).
std::vector<Finding> CompareStatus(const std::string& document, const SystemView& view,
                                   const std::map<VolumeKey, Granted>& granted,
                                   const std::set<int>& leftSlots,
                                   const std::set<int>& systemSlots);

// The final status of each volume and disk in the per-operation documents,
// in the order sent (the last one counts).
struct OperationStatus {
  std::map<VolumeKey, int> volumes;
  std::map<int, int> disks;
};
OperationStatus ReadOperationStatus(const std::vector<std::string>& documents);

}  // namespace testing
}  // namespace nk

#endif
