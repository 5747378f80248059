// What each slot holds: which disk its link leads to, that disk's identity,
// and the module's judgement of it. Discovery tells it where each slot's link
// leads, the inventory what a reading of the disk shows; the joins, the
// requests and the rewrites of the system files ask it whose the slot's
// publications are, and every program that writes to a disk asks it first.
//
// A disk that comes into a slot (also every disk at start-up) is judged on a
// settled reading against the identity kept for the slot: the same disk, or
// another one, whose former publications are then withdrawn. The identities
// are kept across restarts in a file of the module's (slot_identity_file.cpp).
#ifndef NK_MANAGER_SLOT_STATES_H
#define NK_MANAGER_SLOT_STATES_H

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "operations/disk.h"
#include "operations/disk_identity.h"
#include "operations/write_guard.h"
#include "sysconfig/withheld_entries.h"

namespace nk {

// The identities of the slots' disks, beside networkstorage.xml.
constexpr const char kDiskIdentityFileName[] = "networkstorage-disks.xml";

enum class SlotJudgement {
  kUnjudged,  // a disk is in the slot; which one is not told yet
  kSame,      // the disk the slot's publications belong to
  kAnother,   // another disk: what was published of the former one is withdrawn
  kFailing,   // the slot's disk, failing (FailingReasons says why)
  kLeft,      // no disk in the slot
  kSystem,    // a disk the system uses: never offered for storage
};

class CSlotStates : public CDiskJudge, public CWithheldEntries {
 public:
  // ---- the identities kept across restarts (slot_identity_file.cpp) ----
  // Takes the identities of path; a slot the file does not name (a first
  // start, a file that is missing or damaged) has none, and its disk is
  // then taken as the slot's disk.
  void Load(const std::string& path);
  // Writes the identities to path when one changed since the last save.
  void SaveIfChanged(const std::string& path);

  // ---- a session ----
  // Start-up: every disk found from now on until StartUpDone is judged
  // against the identity kept for its slot, quietly when it is the same.
  void BeginSession();
  void StartUpDone();

  // ---- what discovery finds ----
  // The slot's link leads to device (a whole disk). True when a disk comes
  // into the slot by it: one came back, another device stands there, or the
  // session starts; left tells whether the disk seen before in the slot has
  // left it just now (logged once).
  bool Seen(int32_t slot, const std::string& device, bool& left);
  // The slot's link has gone. True when it went just now (logged once).
  bool Gone(int32_t slot, const std::string& device);
  // The disk at device is used by the system for use: logged once at level
  // 50; it is never offered for storage.
  void UsedBySystem(int32_t slot, const std::string& device, const std::string& use);

  // ---- what a reading of the disk shows ----
  // The disk's rows were just read (its volumes are not joined yet): judges
  // the disk on a settled reading when its slot waits for a judgement, or
  // when the reading disagrees with the identity judged. True when the
  // slot's publications are this disk's, so that its volumes may be joined.
  bool Judge(Disk& disk);
  // After the disk's inventory: the volumes now served as iSCSI LUNs.
  void Joined(const Disk& disk);
  // True when a slot waits for a reading that settles: a refresh is due soon.
  bool WantsReading() const;

  // ---- failing disks ----
  // A reason the disk in the slot is failing, under its source (lsblk, the
  // kernel, and what else watches the disks). The first reason is logged at
  // level 75, a further one at level 50; the last one cleared is logged as
  // the disk working again.
  // True when the disk's state changed by it.
  bool SetFailing(const Disk& disk, const std::string& source, const std::string& reason);
  bool ClearFailing(const Disk& disk, const std::string& source);
  std::vector<std::string> FailingReasons(int32_t slot) const;

  // ---- what the rest of the module asks ----
  SlotJudgement Judgement(int32_t slot) const;
  // Why a request on the slot's disk may not run now; empty when it may.
  std::string RequestFault(int32_t slot) const;
  // Slots where another disk stands and the former one's publications are
  // still to be withdrawn.
  std::vector<int32_t> PendingWithdrawals() const;
  // The slots whose disk has left (or, at start-up, is not there again).
  std::vector<int32_t> LeftSlots() const;
  // The withdrawal of the slot's former publications succeeded (the disk
  // then is the slot's), or failed (it stays withheld and is tried again).
  void Withdrawn(int32_t slot, bool done);
  // Slots whose disk came back: their publications are made again.
  std::vector<int32_t> TakeResumes();

  // CDiskJudge: a write is admitted on the disk judged the slot's, through
  // the device the slot was judged on, with the serial it was judged with.
  std::string AdmitWrite(int32_t slot, const std::string& device) override;

  // CWithheldEntries: what is published under the names of slots where
  // another disk stands.
  void Withhold(std::vector<ActiveTarget>& targets) const override;
  void Withhold(std::vector<IniSection>& sections) const override;
  void Withhold(std::map<std::string, NfsExport>& exports) const override;
  bool Away(int32_t slot) const override;

  // Takes the disk at device as the slot's disk with this identity, as a
  // judgement of a reading would (a manager built by hand in a test).
  void TakeAsJudged(int32_t slot, const std::string& device, const DiskIdentity& identity);

 private:
  // How a disk came into its slot.
  enum class Arrival { kStartUp, kHot };

  struct State {
    SlotJudgement judgement = SlotJudgement::kLeft;  // never kFailing here
    std::string device;                              // where the link led when last seen
    bool hasIdentity = false;
    DiskIdentity identity;  // the disk the slot's publications belong to
    DiskIdentity judgedOn;  // the settled reading of the last judgement
    Arrival arrival = Arrival::kStartUp;
    bool written = false;  // the module wrote to the disk since it came
    // Kept in the file from a write until the disk's reading has had time to
    // settle after it: a module stopped in between (a power cut during
    // mkfs) takes what it then finds as its own change, not another disk.
    bool writing = false;
    std::chrono::steady_clock::time_point wroteAt;
    bool resume = false;  // came back: its publications are made again
    int unsettled = 0;    // readings since it came that did not settle
    std::string systemUse;
    std::map<std::string, std::string> failing;  // reason by source
  };

  enum class Reading { kSame, kFirst, kOther, kOwnChange };
  struct Transition;
  static const Transition* Find(SlotJudgement from, Reading reading);

  // The reading of the disk with the UUIDs lsblk could not give asked of the
  // partitions themselves; false (and why) when it does not settle.
  static bool SettledReading(const State& state, const Disk& disk, DiskIdentity& reading,
                             std::string& why);
  void Apply(State& state, const Disk& disk, Reading reading, const DiskIdentity& now);
  // A reading of the disk judged the slot's: the UUIDs of volumes that had
  // none before are kept, and a write's mark goes once it has settled.
  void Follow(State& state, const DiskIdentity& reading);

  std::map<int32_t, State> states_;
  std::string path_;  // the file Load read, where AdmitWrite saves the marks
  bool startingUp_ = true;
  bool changed_ = false;     // an identity changed since the last save
  bool saveFailed_ = false;  // the last save failed (and was logged)
};

}  // namespace nk

#endif
