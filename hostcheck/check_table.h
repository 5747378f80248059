// The outcome of the host check: one row per check, what the host did right
// or wrong, as log lines and as the final document.
#ifndef NK_HOSTCHECK_CHECK_TABLE_H
#define NK_HOSTCHECK_CHECK_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}

namespace nk {
namespace hostcheck {

struct CheckResult {
  std::string name;
  bool passed = false;
  std::string detail;                 // what was seen, or every fault found
  std::vector<std::string> problems;  // each fault found
};

class CCheckTable {
 public:
  // Passed when problems is empty; the detail is then passedDetail, else the
  // problems joined with "; ".
  void Add(const std::string& name, const std::vector<std::string>& problems,
           const std::string& passedDetail);

  const std::vector<CheckResult>& Results() const { return results_; }
  size_t Passed() const;
  size_t Failed() const;
  // "N passed, M failed"
  std::string Summary() const;

  // "pass NAME: DETAIL" for a check passed, "FAIL NAME: PROBLEM" for each
  // fault of a check failed, then the summary.
  std::vector<std::string> Lines() const;

  // <Zorv Delta="0"><HostCheck ID="4456448" Passed="N" Failed="M"
  // Summary="N passed, M failed"><Check Name=".." Result="pass|fail"
  // Detail=".."/>...</HostCheck></Zorv>
  void BuildDocument(tinyxml2::XMLDocument& document) const;

 private:
  std::vector<CheckResult> results_;
};

}  // namespace hostcheck
}  // namespace nk

#endif
