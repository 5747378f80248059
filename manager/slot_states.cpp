#include "manager/slot_states.h"

#include "host/log.h"
#include "operations/filesystem_probe.h"
#include "operations/slot_leftovers.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

using J = SlotJudgement;

// Readings of a disk that came into its slot and did not settle, after which
// the module stops asking for one soon and says so (the minute's refresh
// still reads the disk).
constexpr int kSettleAttempts = 5;
// How long after the module's last write to a disk its reading is taken as
// settled (udev has read the new filesystems by then).
constexpr std::chrono::seconds kWriteSettle(30);

std::string Slot(int32_t slot) {
  return std::to_string(slot);
}

}  // namespace

// What a settled reading does to the slot's judgement. A reading is the same
// disk as the slot's identity, the first one of a slot without identity,
// another disk, or a change the module made itself (it wrote to the disk
// since it came: a repartition, a new filesystem, a wiped LUN).
struct CSlotStates::Transition {
  SlotJudgement from;
  Reading reading;
  SlotJudgement to;
  bool adopt;        // the reading becomes the slot's identity
  bool resume;       // a disk that came back hot: its publications are made again
  int hotLevel;      // of the line logged when the disk came in hot
  const char* hot;   // (null: nothing logged)
  int startUpLevel;  // of the line logged when it was found at start-up
  const char* startUp;
};

const CSlotStates::Transition* CSlotStates::Find(SlotJudgement from, Reading reading) {
  static const Transition kTable[] = {
      // from, reading, to, adopt, resume, then what is logged: came in hot,
      // found at start-up
      {J::kSame, Reading::kSame, J::kSame, true, false, kLogDetail, nullptr, kLogDetail, nullptr},
      {J::kUnjudged, Reading::kSame, J::kSame, true, true, kLogProgress,
       "Disk %s in slot %d is the disk that left it: its publications resume", kLogDetail,
       "Disk %s in slot %d is the disk it held when the module last ran"},
      {J::kUnjudged, Reading::kFirst, J::kSame, true, false, kLogProgress,
       "Disk %s in slot %d is taken as the slot's disk: no identity of a disk is kept for the "
       "slot",
       kLogProgress,
       "Disk %s in slot %d is taken as the slot's disk: no identity of a disk is kept for the "
       "slot"},
      {J::kUnjudged, Reading::kOther, J::kAnother, false, false, kLogProgress,
       "Disk %s in slot %d is another disk than the one that left it: what was published of the "
       "former disk is withdrawn",
       kLogProgress,
       "Disk %s in slot %d is another disk than the one it held when the module last ran: what "
       "was published of the former disk is withdrawn"},
      {J::kUnjudged, Reading::kOwnChange, J::kSame, true, false, kLogProgress,
       "Disk %s in slot %d is taken as the slot's disk: the module was writing to it when it "
       "stopped",
       kLogProgress,
       "Disk %s in slot %d is taken as the slot's disk: the module was writing to it when it "
       "stopped"},
      {J::kSame, Reading::kOwnChange, J::kSame, true, false, kLogDetail,
       "Disk %s in slot %d: its identity follows what the module wrote to it", kLogDetail,
       "Disk %s in slot %d: its identity follows what the module wrote to it"},
      {J::kSame, Reading::kOther, J::kAnother, false, false, kLogProgress,
       "Disk %s in slot %d now reads as another disk than the slot's: what was published of the "
       "former disk is withdrawn",
       kLogProgress,
       "Disk %s in slot %d now reads as another disk than the slot's: what was published of the "
       "former disk is withdrawn"},
      {J::kAnother, Reading::kSame, J::kSame, true, true, kLogProgress,
       "Disk %s in slot %d reads as the slot's disk after all: its publications are kept",
       kLogProgress,
       "Disk %s in slot %d reads as the slot's disk after all: its publications are kept"},
  };
  for (const Transition& row : kTable) {
    if (row.from == from && row.reading == reading) return &row;
  }
  return nullptr;
}

void CSlotStates::BeginSession() {
  startingUp_ = true;
  for (auto& item : states_) {
    State& state = item.second;
    state.judgement = J::kLeft;
    state.device.clear();
    state.written = state.resume = false;
    state.unsettled = 0;
    state.failing.clear();
  }
}

void CSlotStates::StartUpDone() {
  startingUp_ = false;
}

bool CSlotStates::Seen(int32_t slot, const std::string& device, bool& left) {
  State& state = states_[slot];
  const bool present = state.judgement != J::kLeft && state.judgement != J::kSystem;
  left = false;
  if (present && state.device == device) return false;
  // Another device in the slot: the disk that was there has left it,
  // whether or not a scan saw the slot empty in between.
  if (present) left = Gone(slot, state.device);
  if (state.judgement == J::kSystem) {
    Log(kLogProgress, "Disk %s in slot %d is no longer used by the system", device.c_str(), slot);
  } else if (!startingUp_ && state.hasIdentity) {
    Log(kLogProgress, "A disk is in slot %d again: %s", slot, device.c_str());
  }
  state.judgement = J::kUnjudged;
  state.device = device;
  state.arrival = startingUp_ ? Arrival::kStartUp : Arrival::kHot;
  // A write cut short by a stop counts only for the disk found at start-up:
  // a disk that left its slot took its writes with it.
  if (!startingUp_ && state.writing) changed_ = true;
  state.written = startingUp_ && state.writing;
  state.writing = state.written;
  state.wroteAt = std::chrono::steady_clock::now();
  state.resume = false;
  state.unsettled = 0;
  state.failing.clear();
  return true;
}

bool CSlotStates::Gone(int32_t slot, const std::string& device) {
  State& state = states_[slot];
  const bool wasDisk = state.judgement != J::kLeft && state.judgement != J::kSystem;
  state.judgement = J::kLeft;
  state.written = state.resume = false;
  state.unsettled = 0;
  state.failing.clear();
  if (!wasDisk) return false;
  Log(kLogSerious,
      "Disk %s has left slot %d: its volumes and their publications are out of service until a "
      "disk is in the slot again",
      device.c_str(), slot);
  return true;
}

void CSlotStates::UsedBySystem(int32_t slot, const std::string& device, const std::string& use) {
  State& state = states_[slot];
  if (state.judgement != J::kSystem || state.device != device) {
    Log(kLogFailure, "Disk %s in slot %d is used by the system (%s): it is not offered for storage",
        device.c_str(), slot, use.c_str());
  }
  state.judgement = J::kSystem;
  state.device = device;
  state.systemUse = use;
  state.written = state.resume = false;
  state.failing.clear();
}

bool CSlotStates::SettledReading(const State& state, const Disk& disk, DiskIdentity& reading,
                                 std::string& why) {
  reading = ReadDiskIdentity(disk);
  // Links udev has not made yet tell nothing; a reading that has none of
  // the volumes of the identity kept while lsblk lists partitions waits.
  if (state.hasIdentity && !SharesVolumes(state.identity, reading) &&
      disk.listedPartitions > disk.volumes.size()) {
    why = "lsblk lists " + std::to_string(disk.listedPartitions) + " partition(s), the slot has " +
          std::to_string(disk.volumes.size()) + " partition link(s)";
    return false;
  }
  // lsblk reads udev's database, which lags behind a disk that has just
  // come: a volume it shows without filesystem is asked directly.
  for (auto& item : reading.filesystems) {
    if (!item.second.empty()) continue;
    FilesystemProbe probe;
    if (!ProbeFilesystem(PartitionLink(disk.slot, item.first), probe)) {
      why = "the filesystem of volume " + std::to_string(item.first) + " could not be probed";
      return false;
    }
    item.second = probe.uuid;
  }
  return true;
}

bool CSlotStates::Judge(Disk& disk) {
  State& state = states_[disk.slot];
  if (state.judgement == J::kLeft || state.judgement == J::kSystem) return false;
  if (state.judgement == J::kSame && state.hasIdentity) {
    DiskIdentity listed = ReadDiskIdentity(disk);
    if (SameDisk(state.identity, listed)) {
      Follow(state, listed);
      return true;
    }
  }
  DiskIdentity now;
  std::string why;
  if (!SettledReading(state, disk, now, why)) {
    // A judgement made stands until a reading settles that disagrees.
    if (state.judgement == J::kSame) return true;
    if (state.judgement == J::kUnjudged && ++state.unsettled == kSettleAttempts) {
      Log(kLogFailure,
          "Disk %s in slot %d cannot be told apart yet: %s; its volumes are shown unpublished "
          "and requests on it are refused until a reading settles",
          disk.device.c_str(), disk.slot, why.c_str());
    }
    return false;
  }
  Reading reading = Reading::kOther;
  if (!state.hasIdentity) {
    reading = Reading::kFirst;
  } else if (SameDisk(state.identity, now)) {
    reading = Reading::kSame;
  } else if (state.written && !SerialsDiffer(state.identity, now)) {
    reading = Reading::kOwnChange;
  }
  Apply(state, disk, reading, now);
  if (state.judgement == J::kSame) Follow(state, now);
  return state.judgement == J::kSame;
}

void CSlotStates::Follow(State& state, const DiskIdentity& reading) {
  for (const auto& item : reading.filesystems) {
    if (item.second.empty() || state.identity.raw.count(item.first) != 0) continue;
    std::string& kept = state.identity.filesystems[item.first];
    if (kept.empty()) {
      kept = item.second;
      changed_ = true;
    }
  }
  if (state.writing && std::chrono::steady_clock::now() - state.wroteAt >= kWriteSettle) {
    state.writing = false;
    changed_ = true;
  }
}

void CSlotStates::Apply(State& state, const Disk& disk, Reading reading, const DiskIdentity& now) {
  const Transition* row = Find(state.judgement, reading);
  if (row == nullptr) return;  // the judgement stands
  state.judgement = row->to;
  state.judgedOn = now;
  state.unsettled = 0;
  const bool hot = state.arrival == Arrival::kHot;
  const char* line = hot ? row->hot : row->startUp;
  if (line != nullptr) {
    Log(hot ? row->hotLevel : row->startUpLevel, line, disk.device.c_str(), disk.slot);
  }
  if (row->adopt) {
    DiskIdentity identity = now;
    identity.raw = state.identity.raw;
    if (!state.hasIdentity || identity != state.identity) changed_ = true;
    state.identity = identity;
    state.hasIdentity = true;
  }
  if (row->resume && hot) state.resume = true;
}

void CSlotStates::Joined(const Disk& disk) {
  auto found = states_.find(disk.slot);
  if (found == states_.end() || found->second.judgement != J::kSame) return;
  DiskIdentity& identity = found->second.identity;
  std::set<int32_t> raw;
  for (const auto& item : disk.volumes) {
    if (item.second.type == kVolumeIscsi) raw.insert(item.first);
  }
  if (raw == identity.raw) return;
  // A volume that became a LUN, or stopped being one, is told by what it
  // holds from now on.
  for (const auto& item : disk.volumes) {
    if ((raw.count(item.first) != 0) != (identity.raw.count(item.first) != 0)) {
      identity.filesystems[item.first] = item.second.uuid;
    }
  }
  identity.raw = raw;
  changed_ = true;
}

bool CSlotStates::WantsReading() const {
  for (const auto& item : states_) {
    const State& state = item.second;
    if (state.judgement == J::kUnjudged && state.unsettled > 0 &&
        state.unsettled < kSettleAttempts) {
      return true;
    }
  }
  return false;
}

bool CSlotStates::SetFailing(const Disk& disk, const std::string& source,
                             const std::string& reason) {
  State& state = states_[disk.slot];
  auto known = state.failing.find(source);
  if (known != state.failing.end() && known->second == reason) return false;
  const bool first = state.failing.empty();
  state.failing[source] = reason;
  // Named once as failing; a further reason while it fails is a detail.
  if (first) {
    Log(kLogSerious, "Disk %s in slot %d is failing: %s", disk.device.c_str(), disk.slot,
        reason.c_str());
  } else {
    Log(kLogFailure, "Disk %s in slot %d is also failing: %s", disk.device.c_str(), disk.slot,
        reason.c_str());
  }
  return first;
}

bool CSlotStates::ClearFailing(const Disk& disk, const std::string& source) {
  auto found = states_.find(disk.slot);
  if (found == states_.end() || found->second.failing.erase(source) == 0) return false;
  if (!found->second.failing.empty()) return false;
  Log(kLogProgress, "Disk %s in slot %d works again", disk.device.c_str(), disk.slot);
  return true;
}

std::vector<std::string> CSlotStates::FailingReasons(int32_t slot) const {
  std::vector<std::string> reasons;
  auto found = states_.find(slot);
  if (found == states_.end()) return reasons;
  for (const auto& item : found->second.failing) reasons.push_back(item.second);
  return reasons;
}

SlotJudgement CSlotStates::Judgement(int32_t slot) const {
  auto found = states_.find(slot);
  if (found == states_.end()) return J::kLeft;
  const State& state = found->second;
  if (state.judgement == J::kSame && !state.failing.empty()) return J::kFailing;
  return state.judgement;
}

std::string CSlotStates::RequestFault(int32_t slot) const {
  auto found = states_.find(slot);
  if (found == states_.end()) return std::string();
  switch (found->second.judgement) {
    case J::kUnjudged:
      return "its disk " + found->second.device + " is not told apart yet";
    case J::kAnother:
      return "what was published of the former disk in slot " + Slot(slot) +
             " is not withdrawn yet";
    case J::kSystem:
      return "its disk is used by the system (" + found->second.systemUse + ")";
    default:
      return std::string();
  }
}

std::vector<int32_t> CSlotStates::PendingWithdrawals() const {
  std::vector<int32_t> slots;
  for (const auto& item : states_) {
    if (item.second.judgement == J::kAnother) slots.push_back(item.first);
  }
  return slots;
}

std::vector<int32_t> CSlotStates::LeftSlots() const {
  std::vector<int32_t> slots;
  for (const auto& item : states_) {
    if (item.second.judgement == J::kLeft) slots.push_back(item.first);
  }
  return slots;
}

void CSlotStates::Withdrawn(int32_t slot, bool done) {
  auto found = states_.find(slot);
  if (!done || found == states_.end() || found->second.judgement != J::kAnother) return;
  State& state = found->second;
  // From now on the slot's publications are the new disk's.
  state.judgement = J::kSame;
  state.identity = state.judgedOn;
  state.hasIdentity = true;
  changed_ = true;
}

std::vector<int32_t> CSlotStates::TakeResumes() {
  std::vector<int32_t> slots;
  for (auto& item : states_) {
    if (!item.second.resume) continue;
    item.second.resume = false;
    if (item.second.judgement == J::kSame) slots.push_back(item.first);
  }
  return slots;
}

std::string CSlotStates::AdmitWrite(int32_t slot, const std::string& device) {
  auto found = states_.find(slot);
  if (found == states_.end()) return "no disk of slot " + Slot(slot) + " has been judged";
  State& state = found->second;
  switch (state.judgement) {
    case J::kLeft:
      return "the disk of slot " + Slot(slot) + " has left it";
    case J::kSystem:
      return "the disk in slot " + Slot(slot) + " is used by the system (" + state.systemUse + ")";
    case J::kUnjudged:
      return "the disk in slot " + Slot(slot) + " is not told apart yet";
    case J::kAnother:
      return "what was published of the former disk in slot " + Slot(slot) +
             " is not withdrawn yet";
    default:
      break;
  }
  if (state.device != device) {
    return "slot " + Slot(slot) + " was judged to hold " + state.device + ", not " + device;
  }
  const std::string serial = ReadDiskSerial(device);
  if (state.hasIdentity && !state.identity.serial.empty() && !serial.empty() &&
      serial != state.identity.serial) {
    return device + " has the serial " + serial + ", not " + state.identity.serial +
           " of the disk judged in slot " + Slot(slot);
  }
  state.written = true;
  state.wroteAt = std::chrono::steady_clock::now();
  if (!state.writing) {
    // Kept before the program runs: it may be the last thing that happens.
    state.writing = true;
    changed_ = true;
    if (!path_.empty()) SaveIfChanged(path_);
  }
  return std::string();
}

bool CSlotStates::Away(int32_t slot) const {
  auto found = states_.find(slot);
  return found != states_.end() && found->second.judgement == J::kLeft && found->second.hasIdentity;
}

void CSlotStates::Withhold(std::vector<ActiveTarget>& targets) const {
  for (int32_t slot : PendingWithdrawals()) WithholdSlotTargets(targets, slot);
}

void CSlotStates::Withhold(std::vector<IniSection>& sections) const {
  for (int32_t slot : PendingWithdrawals()) WithholdSlotShares(sections, slot);
}

void CSlotStates::Withhold(std::map<std::string, NfsExport>& exports) const {
  for (int32_t slot : PendingWithdrawals()) WithholdSlotExports(exports, slot);
}

void CSlotStates::TakeAsJudged(int32_t slot, const std::string& device,
                               const DiskIdentity& identity) {
  State& state = states_[slot];
  state.judgement = J::kSame;
  state.device = device;
  state.identity = identity;
  state.judgedOn = identity;
  state.hasIdentity = true;
  changed_ = true;
}

}  // namespace nk
