/*
 * Decides whether a program may write to a slot's disk or partition. The slot's link and the
 * caller's path are resolved afresh on each call and must agree, then the judge in place is asked
 * about the resolved disk. The first objection is logged and ends the check.
 */
#include "operations/write_guard.h"

#include <atomic>

#include "host/log.h"
#include "host/system_paths.h"
#include "operations/block_tree.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

std::atomic<CDiskJudge*> gJudge{nullptr};

std::string SlotLink(int32_t slot) {
  return "/dev/disk/by-slot/" + std::to_string(slot);
}

// The whole disk the slot's link leads to now; empty (and why) when the
// link is gone or does not lead to device.
std::string LinkedDisk(int32_t slot, const std::string& device, std::string& fault) {
  const std::string link = SlotLink(slot);
  std::string linked = ResolveSystemPath(link);
  if (linked.empty()) {
    fault = link + " leads nowhere (no disk in slot " + std::to_string(slot) + ")";
    return std::string();
  }
  std::string named = ResolveSystemPath(device);
  // Both sides are compared resolved, so device may itself be a link. A device that resolves to
  // nothing is refused here too, since linked is not empty.
  if (named != linked) {
    fault = link + " leads to " + linked + ", not to " + device;
    return std::string();
  }
  return linked;
}

std::string AskJudge(int32_t slot, const std::string& linked) {
  CDiskJudge* judge = gJudge.load();
  if (judge == nullptr) return "no disk of slot " + std::to_string(slot) + " has been judged";
  return judge->AdmitWrite(slot, linked);
}

// Returns false in every case, so that callers can return it directly or chain it after ||.
bool Refuse(const char* program, const std::string& path, const std::string& fault) {
  Log(kLogFailure, "Refusing to run %s on %s: %s", program, path.c_str(), fault.c_str());
  return false;
}

}  // namespace

// The exchange installs the new judge and keeps the former one for the destructor, so nested
// scopes must end in reverse order.
CDiskJudgeScope::CDiskJudgeScope(CDiskJudge& judge) : previous_(gJudge.exchange(&judge)) {}

CDiskJudgeScope::~CDiskJudgeScope() {
  gJudge.store(previous_);
}

bool MayWriteDisk(const Disk& disk, const std::string& device, const char* program) {
  std::string fault;
  std::string linked = LinkedDisk(disk.slot, device, fault);
  if (linked.empty()) return Refuse(program, device, fault);
  fault = AskJudge(disk.slot, linked);
  return fault.empty() || Refuse(program, device, fault);
}

bool MayWritePartition(const Disk& disk, int32_t volume, const std::string& path,
                       const char* program) {
  std::string fault;
  std::string linked = LinkedDisk(disk.slot, disk.device, fault);
  if (linked.empty()) return Refuse(program, path, fault);
  const std::string partitionLink = PartitionLink(disk.slot, volume);
  std::string partition = ResolveSystemPath(partitionLink);
  if (partition.empty()) return Refuse(program, path, partitionLink + " leads nowhere");
  // The disk and partition links are resolved separately and may disagree: with the disk at
  // /dev/sdb, a partition link leading to /dev/sdc1 is refused.
  if (!IsPartitionOf(partition, linked)) {
    return Refuse(
        program, path,
        partitionLink + " leads to " + partition + ", which is no partition of " + linked);
  }
  std::string named = ResolveSystemPath(path);
  if (named != partition) {
    return Refuse(program, path,
                  path + " leads to " + (named.empty() ? "nothing" : named) + ", not to " +
                      partition + " where " + partitionLink + " leads");
  }
  // The judge comes last because a write it admits is taken as made; a path refused above never
  // reaches it.
  fault = AskJudge(disk.slot, linked);
  return fault.empty() || Refuse(program, path, fault);
}

}  // namespace nk
