#include "tests/model/open_faults.h"

#include <cstdlib>
#include <sstream>

namespace nk {
namespace testing {
namespace {

bool OnKey(const Finding& f, const std::set<VolumeKey>& keys) {
  for (const VolumeKey& key : keys) {
    if (f.slot == key.first && (f.volume == 0 || f.volume == key.second)) return true;
  }
  return false;
}

}  // namespace

// Issue 20's faults as this test meets them: each covers the findings whose
// slot (or volume) went through what the fault is about.
const std::vector<OpenFault> kOpenFaults = {
    {1, "a repartition of a disk that has left its slot runs on the device name it had",
     [](const Finding& f, const SlotHistory& h) {
       bool left = h.repartitionSlot != 0 && h.leftAtStep.count(h.repartitionSlot) != 0;
       return left && (f.tag == "[write]" || f.slot == h.repartitionSlot ||
                       h.writtenSlots.count(f.slot) != 0);
     }},
    {2, "a disk put in a slot in place of another inherits what was published of the former",
     [](const Finding& f, const SlotHistory& h) { return h.replacedHot.count(f.slot) != 0; }},
    {3, "entries under the module's names from an earlier life are never withdrawn",
     [](const Finding& f, const SlotHistory& h) { return OnKey(f, h.stale); }},
    {4,
     "a slot's disk is known only in memory: another disk put in while the server was off is "
     "not recognised, nor the same disk back after a restart",
     [](const Finding& f, const SlotHistory& h) {
       return h.replacedCold.count(f.slot) != 0 || h.backAfterRestart.count(f.slot) != 0;
     }},
    {5, "a disk's identity is judged on its first listing, which a slow udev leaves empty",
     [](const Finding& f, const SlotHistory& h) { return h.slowReturn.count(f.slot) != 0; }},
    {6, "disks the system uses beyond its root filesystem are listed and repartitioned",
     [](const Finding& f, const SlotHistory& h) { return h.system.count(f.slot) != 0; }},
    {7, "an fstab line of the module's with a carriage return is taken for a foreign one",
     [](const Finding& f, const SlotHistory& h) { return OnKey(f, h.crlf); }},
    {8, "a request answered \"in progress\" gets no final status",
     [](const Finding& f, const SlotHistory& h) {
       return f.tag == "[final]" && (h.missingVolume || h.leftAtStep.count(f.slot) != 0);
     }},
    // Found by this test, beside the list.
    {12,
     "an unmounted mount point of the module's takes writes onto the root filesystem (an export "
     "bound to it at boot while its disk is away)",
     [](const Finding& f, const SlotHistory&) {
       return f.tag == "[live]" && (f.text.find(" from the root filesystem") != std::string::npos ||
                                    f.text.find(" from /dev/vdz") != std::string::npos);
     }},
    {13,
     "a mount of a disk that left its slot is taken for the partition of whatever disk gets its "
     "kernel name next, in another slot: the joins give that disk the publications of the disk "
     "that left",
     [](const Finding& f, const SlotHistory& h) { return h.reusedName.count(f.slot) != 0; }},
    {14,
     "a disk back in its slot under the kernel name it had keeps the dead mounts of its "
     "departure: they are taken for mounts of the returned disk, whose volumes stay unreachable",
     [](const Finding& f, const SlotHistory& h) { return h.sameNameBack.count(f.slot) != 0; }},
};

namespace {

std::set<int> OpenNumbers() {
  std::set<int> open;
  const char* text = std::getenv("NK_MODEL_OPEN_FAULTS");
  if (text == nullptr) {
    for (const OpenFault& fault : kOpenFaults) open.insert(fault.number);
    return open;
  }
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty() && item != "none") open.insert(std::atoi(item.c_str()));
  }
  return open;
}

}  // namespace

const OpenFault* OpenFaultFor(const Finding& finding, const SlotHistory& history) {
  static const std::set<int> open = OpenNumbers();
  for (const OpenFault& fault : kOpenFaults) {
    if (open.count(fault.number) && fault.covers(finding, history)) return &fault;
  }
  return nullptr;
}

std::string OpenFaultList() {
  std::string text;
  for (int number : OpenNumbers()) text += (text.empty() ? "" : ",") + std::to_string(number);
  return text.empty() ? "none" : text;
}

}  // namespace testing
}  // namespace nk
