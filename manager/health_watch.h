// The health of the slot disks and their volumes, watched by the worker at
// every refresh and told to the host through the log (level 75 for what needs
// a person, 25 when it is well again) and the full status ("Health" and
// "HealthDetail" of each disk whose health is known):
//
//   - the disk's own word (smartctl) when it arrives in its slot and then
//     once every kHealthPeriod;
//   - the kernel's word (a device set offline, a disk lsblk cannot list),
//     named again once every kHealthPeriod while it lasts;
//   - module volumes the kernel has made read-only after a filesystem error.
//
// Health never stops a request: only a disk the kernel has given up (failing
// in the kernel's word) refuses publications.
#ifndef NK_MANAGER_HEALTH_WATCH_H
#define NK_MANAGER_HEALTH_WATCH_H

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "operations/disk.h"
#include "operations/disk_health.h"
#include "sysconfig/system_config.h"

namespace nk {

// How often a disk is asked for its health, and a failing disk named again.
constexpr std::chrono::hours kHealthPeriod(1);

// What the full status shows of a disk's health.
struct DiskHealthSummary {
  std::string health;  // "good", "warning", "failing" or "unavailable"
  std::string detail;  // the figures, or why there are none
};

class CHealthWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // After a disk's inventory: the kernel's judgement of it ("the kernel has
  // set its device offline", ...; empty: it works). The first naming is the
  // caller's; Watch names it again once a period while it lasts.
  void NoteKernelFailure(const Disk& disk, const std::string& reason, Clock::time_point now);
  // The kernel's judgement of the disk in the slot; empty when it works.
  std::string KernelFailure(int32_t slot) const;

  // Reads the health of every disk that is due: one new in its slot (also a
  // disk back in it, or another one), or one read kHealthPeriod ago. True
  // when what the status shows of a disk's health changed.
  bool WatchDisks(const std::map<int32_t, Disk>& disks, Clock::time_point now);

  // Names the module volumes that the kernel shows read-only although their
  // fstab line asks for no such thing, once, and again when they are
  // writable.
  void WatchVolumes(const std::map<int32_t, Disk>& disks, const CSystemConfig& config);

  // The health of each slot's disk, where it is known.
  std::map<int32_t, DiskHealthSummary> Summaries() const;

 private:
  struct SlotHealth {
    std::string disk;  // the disk the readings are of: its device and serial
    bool read = false;
    HealthReading last;
    bool warned = false;  // wear was found on this disk
    Clock::time_point next;
    std::string kernelFailure;
    Clock::time_point kernelNamed;
  };
  // One reading of the slot's disk, with its log lines. True when the
  // summary changed.
  bool Read(const Disk& disk, SlotHealth& health);

  std::map<int32_t, SlotHealth> slots_;
  // Disks (device and serial) that cannot report health: said once.
  std::set<std::string> unavailableSaid_;
  bool missingSaid_ = false;  // smartctl is not installed: said once
  // Read-only module volumes named: slot and volume, with the partition.
  std::map<std::pair<int32_t, int32_t>, std::string> readOnly_;
};

}  // namespace nk

#endif
