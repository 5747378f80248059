/*
 * Reports whether the real user id is 0, unless a stored override of 0 or 1 answers first.
 */
#include "operations/module_user.h"

#include <unistd.h>

#include <atomic>

namespace nk {
namespace {

std::atomic<int> gOverride{-1};

}  // namespace

bool ModuleRunsAsRoot() {
  int root = gOverride.load();
  if (root >= 0) return root != 0;
  return getuid() == 0;
}

void SetModuleRunsAsRootForTests(int root) {
  gOverride.store(root);
}

}  // namespace nk
