// The rule by which every fresh reading of the system is merged into the
// model (mounts, smb.conf sections, targets, exports and their clients):
//
//   1. every model entry becomes Stale;
//   2. match(entry) looks for the model entry in the fresh reading: it marks
//      what it finds Unchanged (or the model entry Changed), takes over what
//      the model follows, and returns whether that counts as a change;
//   3. every fresh entry still New is appended: a change;
//   4. every model entry still Stale is erased, the rest keep their order:
//      a change.
//
// Reconcile returns whether anything changed.
#ifndef NK_SYSCONFIG_RECONCILE_H
#define NK_SYSCONFIG_RECONCILE_H

#include <map>
#include <utility>
#include <vector>

#include "sysconfig/entry_state.h"

namespace nk {
namespace reconcile {

// An entry's state: a record's own, a map entry's value's.
template <typename Record>
EntryState& StateOf(Record& record) {
  return record.state;
}
template <typename Key, typename Record>
EntryState& StateOf(std::pair<const Key, Record>& entry) {
  return entry.second.state;
}
template <typename Record>
EntryState StateOf(const Record& record) {
  return record.state;
}
template <typename Key, typename Record>
EntryState StateOf(const std::pair<const Key, Record>& entry) {
  return entry.second.state;
}

template <typename Record>
void Append(std::vector<Record>& model, const Record& fresh) {
  model.push_back(fresh);
}
template <typename Key, typename Record>
void Append(std::map<Key, Record>& model, const std::pair<const Key, Record>& fresh) {
  model.insert(fresh);
}

}  // namespace reconcile

template <typename Entries, typename Match>
bool Reconcile(Entries& model, const Entries& fresh, Match match) {
  bool changed = false;
  for (auto& entry : model) reconcile::StateOf(entry) = kStale;
  for (auto& entry : model) {
    if (match(entry)) changed = true;
  }
  for (const auto& entry : fresh) {
    if (reconcile::StateOf(entry) != kNew) continue;
    reconcile::Append(model, entry);
    changed = true;
  }
  for (auto it = model.begin(); it != model.end();) {
    if (reconcile::StateOf(*it) == kStale) {
      it = model.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

}  // namespace nk

#endif
