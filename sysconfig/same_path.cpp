#include "sysconfig/same_path.h"

namespace nk {
namespace {

size_t TrimmedLength(const std::string& path) {
  size_t length = path.size();
  while (length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\')) --length;
  return length;
}

}  // namespace

bool SamePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  size_t lengthA = TrimmedLength(a);
  size_t lengthB = TrimmedLength(b);
  // "/" and "//" both trim to length 0, so they count as equal.
  return lengthA == lengthB && a.compare(0, lengthA, b, 0, lengthB) == 0;
}

std::string PathKey(const std::string& path) {
  return path.substr(0, TrimmedLength(path));
}

}  // namespace nk
