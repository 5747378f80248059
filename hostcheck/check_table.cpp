#include "hostcheck/check_table.h"

#include <tinyxml2.h>

#include "host/host_link.h"

namespace nk {
namespace hostcheck {

void CCheckTable::Add(const std::string& name, const std::vector<std::string>& problems,
                      const std::string& passedDetail) {
  CheckResult result;
  result.name = name;
  result.passed = problems.empty();
  result.problems = problems;
  if (result.passed) {
    result.detail = passedDetail;
  } else {
    for (const std::string& problem : problems) {
      if (!result.detail.empty()) result.detail += "; ";
      result.detail += problem;
    }
  }
  results_.push_back(result);
}

size_t CCheckTable::Passed() const {
  size_t count = 0;
  for (const CheckResult& result : results_) count += result.passed ? 1 : 0;
  return count;
}

size_t CCheckTable::Failed() const {
  return results_.size() - Passed();
}

std::string CCheckTable::Summary() const {
  return std::to_string(Passed()) + " passed, " + std::to_string(Failed()) + " failed";
}

std::vector<std::string> CCheckTable::Lines() const {
  std::vector<std::string> lines;
  for (const CheckResult& result : results_) {
    if (result.passed) {
      lines.push_back("pass " + result.name + ": " + result.detail);
      continue;
    }
    for (const std::string& problem : result.problems) {
      lines.push_back("FAIL " + result.name + ": " + problem);
    }
  }
  lines.push_back(Summary());
  return lines;
}

void CCheckTable::BuildDocument(tinyxml2::XMLDocument& document) const {
  AddDeclaration(document);
  tinyxml2::XMLElement* root = document.NewElement("Zorv");
  root->SetAttribute("Delta", 0);
  tinyxml2::XMLElement* check = root->InsertNewChildElement("HostCheck");
  check->SetAttribute("ID", kModuleId);
  check->SetAttribute("Passed", static_cast<int64_t>(Passed()));
  check->SetAttribute("Failed", static_cast<int64_t>(Failed()));
  check->SetAttribute("Summary", Summary().c_str());
  for (const CheckResult& result : results_) {
    tinyxml2::XMLElement* row = check->InsertNewChildElement("Check");
    row->SetAttribute("Name", result.name.c_str());
    row->SetAttribute("Result", result.passed ? "pass" : "fail");
    row->SetAttribute("Detail", result.detail.c_str());
  }
  document.InsertEndChild(root);
}

}  // namespace hostcheck
}  // namespace nk
