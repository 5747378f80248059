#include "tests/model/open_faults.h"

#include <cstdlib>
#include <sstream>

namespace nk {
namespace testing {

// The known faults this test meets that are still being mended, each with
// the findings it covers (by what the finding's slot or volume went
// through). None is open now: every invariant is on.
const std::vector<OpenFault> kOpenFaults = {};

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
