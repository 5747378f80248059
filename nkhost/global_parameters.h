// The global parameter lists of Samba and tgt as the host changes them: the
// module replaces a whole list with what it is sent, so a change of one
// parameter sends the current list with that change.
#ifndef NKHOST_GLOBAL_PARAMETERS_H
#define NKHOST_GLOBAL_PARAMETERS_H

#include <string>
#include <vector>

#include "nkhost/full_status.h"

namespace nk {
namespace nkhost {

// Names compare without surrounding blanks; Samba names also without case.
bool SameName(const std::string& a, const std::string& b, bool ignoreCase);

const Parameter* FindParameter(const std::vector<Parameter>& list, const std::string& name,
                               bool ignoreCase);

// The current list with the changes: values of known names replaced in
// place, new names appended, removed names dropped.
std::vector<Parameter> MergeParameters(const std::vector<Parameter>& current,
                                       const std::vector<Parameter>& sets,
                                       const std::vector<std::string>& removals, bool ignoreCase);

// Adds a message to failures for every sent pair the module's list does not
// hold with that value, and for every removed name it still holds.
void CheckParameters(const std::string& service, const std::vector<Parameter>& sent,
                     const std::vector<std::string>& removed, const std::vector<Parameter>& now,
                     bool ignoreCase, std::vector<std::string>& failures);

}  // namespace nkhost
}  // namespace nk

#endif
