// The storage manager's word on which disk each slot holds, for the tests of
// the storage operations on their own: a slot holds the disk a test says it
// holds, and nothing else may be written. Counts the writes it admits.
#ifndef NK_TESTS_SUPPORT_JUDGED_SLOTS_H
#define NK_TESTS_SUPPORT_JUDGED_SLOTS_H

#include <cstdint>
#include <map>
#include <string>

#include "operations/write_guard.h"

namespace nk {
namespace testing {

class JudgedSlots : public CDiskJudge {
 public:
  JudgedSlots() : scope_(*this) {}

  // The slot holds the whole disk at device (its kernel path).
  void Hold(int32_t slot, const std::string& device) { held_[slot] = device; }
  void Forget(int32_t slot) { held_.erase(slot); }

  std::string AdmitWrite(int32_t slot, const std::string& device) override {
    auto held = held_.find(slot);
    if (held == held_.end()) return "slot " + std::to_string(slot) + " holds no judged disk";
    if (held->second != device) {
      return "slot " + std::to_string(slot) + " was judged to hold " + held->second + ", not " +
             device;
    }
    ++writes_[slot];
    return std::string();
  }

  int Writes(int32_t slot) const {
    auto found = writes_.find(slot);
    return found == writes_.end() ? 0 : found->second;
  }

 private:
  std::map<int32_t, std::string> held_;
  std::map<int32_t, int> writes_;
  CDiskJudgeScope scope_;
};

}  // namespace testing
}  // namespace nk

#endif
