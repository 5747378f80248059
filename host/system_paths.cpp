/*
 * Maps absolute system paths onto a replaceable root, which is empty in normal use so that paths
 * pass unchanged. Each lookup takes a copy of the root under the mutex and then touches the file
 * system without holding it.
 */
#include "host/system_paths.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace nk {
namespace {

std::mutex gRootMutex;
std::string gRoot;  // empty: the real root

std::string Root() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  return gRoot;
}

}  // namespace

void SetSystemRootForTests(const std::string& root) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  gRoot = root;
  while (!gRoot.empty() && gRoot.back() == '/') gRoot.pop_back();
}

std::string SystemPath(const std::string& absolute) {
  // Plain joining, so the argument must begin with a slash: "/tmp/t" and "/proc/mounts" give
  // "/tmp/t/proc/mounts".
  return Root() + absolute;
}

std::string ResolveSystemPath(const std::string& absolute) {
  if (absolute.empty()) return std::string();
  std::string root = Root();
  std::string local = root + absolute;
  char resolved[PATH_MAX];
  if (realpath(local.c_str(), resolved) == nullptr) return std::string();
  std::string result(resolved);
  if (root.empty()) return result;
  // Under a fixture tree the answer must stay inside it.
  char rootResolved[PATH_MAX];
  if (realpath(root.c_str(), rootResolved) == nullptr) return std::string();
  std::string base(rootResolved);
  if (result == base) return "/";
  // The added slash keeps "/tmp/tree2" from passing as inside "/tmp/tree".
  if (result.compare(0, base.size() + 1, base + "/") != 0) return std::string();
  return result.substr(base.size());
}

bool SystemPathExists(const std::string& absolute) {
  struct stat info;
  // stat follows links, so a dangling link counts as missing.
  return stat(SystemPath(absolute).c_str(), &info) == 0;
}

}  // namespace nk
