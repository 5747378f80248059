// The disks' health: smartctl's readings on arrival and once a period, and
// the kernel's judgement named again while it lasts.
#include "manager/health_watch.h"

#include "host/log.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "operations/disk_identity.h"

namespace nk {
namespace {

std::string Joined(const std::vector<std::string>& phrases) {
  std::string text;
  for (const std::string& phrase : phrases) text += (text.empty() ? "" : ", ") + phrase;
  return text;
}

DiskHealthSummary Summarize(const std::string& kernelFailure, bool read,
                            const HealthReading& reading, bool warned) {
  DiskHealthSummary summary;
  std::string figures = reading.available ? HealthFigures(reading) : std::string();
  if (reading.available) {
    std::string assessment = reading.passed ? "assessment passed" : "assessment FAILED";
    summary.detail = figures.empty() ? assessment : assessment + "; " + figures;
  } else if (read) {
    summary.detail = reading.why;
  }
  if (!kernelFailure.empty()) {
    summary.health = "failing";
    summary.detail = summary.detail.empty() ? kernelFailure : kernelFailure + "; " + summary.detail;
    return summary;
  }
  if (!read) return summary;
  if (!reading.available) {
    summary.health = "unavailable";
  } else if (!reading.passed || reading.criticalWarning > 0) {
    summary.health = "failing";
  } else {
    summary.health = warned ? "warning" : "good";
  }
  return summary;
}

}  // namespace

void CHealthWatch::NoteKernelFailure(const Disk& disk, const std::string& reason,
                                     Clock::time_point now) {
  SlotHealth& health = slots_[disk.slot];
  if (!reason.empty() && health.kernelFailure.empty()) health.kernelNamed = now;
  health.kernelFailure = reason;
}

std::string CHealthWatch::KernelFailure(int32_t slot) const {
  auto found = slots_.find(slot);
  return found == slots_.end() ? std::string() : found->second.kernelFailure;
}

bool CHealthWatch::WatchDisks(const std::map<int32_t, Disk>& disks, Clock::time_point now) {
  bool changed = false;
  bool smartctl = true;
  for (const auto& item : disks) {
    const Disk& disk = item.second;
    if (disk.state == kDeleted) {
      // The disk has left its slot: what comes back is read anew.
      changed = slots_.erase(disk.slot) > 0 || changed;
      continue;
    }
    SlotHealth& health = slots_[disk.slot];
    if (!health.kernelFailure.empty() && now - health.kernelNamed >= kHealthPeriod) {
      Log(kLogSerious, "Disk %s in slot %d is still failing: %s", disk.device.c_str(), disk.slot,
          health.kernelFailure.c_str());
      health.kernelNamed = now;
    }
    const std::string which = disk.device + " " + ReadDiskSerial(disk.device);
    if (health.disk != which) {
      DiskHealthSummary before =
          Summarize(health.kernelFailure, health.read, health.last, health.warned);
      std::string kernelFailure = health.kernelFailure;
      Clock::time_point kernelNamed = health.kernelNamed;
      health = SlotHealth();
      health.disk = which;
      health.kernelFailure = kernelFailure;
      health.kernelNamed = kernelNamed;
      health.next = now;
      changed = changed || !before.health.empty();
    }
    if (now < health.next) continue;
    if (smartctl && FindProgram(programs::kSmartctl).empty()) smartctl = false;
    if (!smartctl) {
      if (!missingSaid_) {
        Log(kLogProgress,
            "smartctl is not installed: the disks' health is not watched (install smartmontools)");
        missingSaid_ = true;
      }
      continue;
    }
    missingSaid_ = false;
    health.next = now + kHealthPeriod;
    changed = Read(disk, health) || changed;
  }
  return changed;
}

bool CHealthWatch::Read(const Disk& disk, SlotHealth& health) {
  DiskHealthSummary before =
      Summarize(health.kernelFailure, health.read, health.last, health.warned);
  bool started = false;
  HealthReading now = ReadDiskHealth(disk.slot, started);
  if (!started) {
    // Installed, yet the host could not start it: as if it were missing.
    if (!missingSaid_) {
      Log(kLogProgress, "smartctl cannot be run: the disks' health is not watched (%s)",
          now.why.c_str());
      missingSaid_ = true;
    }
    return false;
  }
  const std::string serial = now.serial.empty() ? ReadDiskSerial(disk.device) : now.serial;
  const char* shown = serial.empty() ? "unknown" : serial.c_str();
  if (!now.available) {
    if (unavailableSaid_.insert(health.disk).second) {
      Log(kLogProgress, "Disk %s in slot %d (serial %s) cannot report its health: %s",
          disk.device.c_str(), disk.slot, shown, now.why.c_str());
    }
  } else {
    HealthVerdict verdict = JudgeHealth(health.read ? &health.last : nullptr, now);
    health.warned = health.warned || verdict.worn;
    std::string figures = HealthFigures(now);
    if (!verdict.findings.empty()) {
      Log(kLogSerious, "Disk %s in slot %d (serial %s) needs attention: %s; %s",
          disk.device.c_str(), disk.slot, shown, Joined(verdict.findings).c_str(), figures.c_str());
    } else if (health.read && health.last.available && !health.last.passed && now.passed) {
      Log(kLogProgress, "Disk %s in slot %d (serial %s) passes its health assessment again; %s",
          disk.device.c_str(), disk.slot, shown, figures.c_str());
    } else {
      Log(health.read ? kLogDetail : kLogProgress,
          "Disk %s in slot %d (serial %s) reports its health: assessment %s; %s",
          disk.device.c_str(), disk.slot, shown, now.passed ? "passed" : "FAILED", figures.c_str());
    }
  }
  health.read = true;
  health.last = now;
  DiskHealthSummary after =
      Summarize(health.kernelFailure, health.read, health.last, health.warned);
  return after.health != before.health || after.detail != before.detail;
}

std::map<int32_t, DiskHealthSummary> CHealthWatch::Summaries() const {
  std::map<int32_t, DiskHealthSummary> summaries;
  for (const auto& item : slots_) {
    const SlotHealth& health = item.second;
    DiskHealthSummary summary =
        Summarize(health.kernelFailure, health.read, health.last, health.warned);
    if (!summary.health.empty()) summaries[item.first] = summary;
  }
  return summaries;
}

}  // namespace nk
