/*
 * Compares, merges and verifies lists of named parameters. MergeParameters makes the list to send,
 * and CheckParameters compares it with the list reported afterwards. Both find names through
 * SameName, so the two steps agree on equality if given the same ignoreCase.
 */
#include "nkhost/global_parameters.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace nk {
namespace nkhost {

bool SameName(const std::string& a, const std::string& b, bool ignoreCase) {
  std::string left = boost::algorithm::trim_copy(a);
  std::string right = boost::algorithm::trim_copy(b);
  return ignoreCase ? boost::algorithm::iequals(left, right) : left == right;
}

const Parameter* FindParameter(const std::vector<Parameter>& list, const std::string& name,
                               bool ignoreCase) {
  for (const Parameter& parameter : list) {
    if (SameName(parameter.first, name, ignoreCase)) return &parameter;
  }
  return nullptr;
}

// With case ignored, current a=1, b=2, A=3, removal b and sets a=5, c=7 give a=5, c=7: b is
// removed, A is dropped as a repeat of a, then a is overwritten and c appended. Kept parameters
// stay in their current order.
std::vector<Parameter> MergeParameters(const std::vector<Parameter>& current,
                                       const std::vector<Parameter>& sets,
                                       const std::vector<std::string>& removals, bool ignoreCase) {
  std::vector<Parameter> out;
  for (const Parameter& parameter : current) {
    bool removed = false;
    for (const std::string& name : removals) {
      removed = removed || SameName(parameter.first, name, ignoreCase);
    }
    if (!removed && FindParameter(out, parameter.first, ignoreCase) == nullptr) {
      out.push_back(parameter);
    }
  }
  // Sets come after removals, so a name in both ends up set. If a name is set twice, the later
  // value wins.
  for (const Parameter& set : sets) {
    bool known = false;
    for (Parameter& existing : out) {
      if (SameName(existing.first, set.first, ignoreCase)) {
        existing.second = set.second;
        known = true;
      }
    }
    if (!known) out.push_back(set);
  }
  return out;
}

// Adds one message per difference and leaves earlier failures in place. Parameters in now that
// were neither sent nor removed are not reported.
void CheckParameters(const std::string& service, const std::vector<Parameter>& sent,
                     const std::vector<std::string>& removed, const std::vector<Parameter>& now,
                     bool ignoreCase, std::vector<std::string>& failures) {
  for (const Parameter& parameter : sent) {
    const Parameter* found = FindParameter(now, parameter.first, ignoreCase);
    if (found == nullptr) {
      failures.push_back(service + " parameter '" + parameter.first +
                         "' is missing after the update");
    } else if (boost::algorithm::trim_copy(found->second) !=
               boost::algorithm::trim_copy(parameter.second)) {
      failures.push_back(service + " parameter '" + parameter.first + "' is '" + found->second +
                         "', not '" + parameter.second + "', after the update");
    }
  }
  for (const std::string& name : removed) {
    if (FindParameter(now, name, ignoreCase) != nullptr) {
      failures.push_back(service + " parameter '" + name + "' is still set after the update");
    }
  }
}

}  // namespace nkhost
}  // namespace nk
