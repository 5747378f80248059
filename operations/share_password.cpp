#include "operations/share_password.h"

#include <utility>

namespace nk {
namespace {

// Set once by the settings loader before the worker starts and read on the
// worker thread only, so it needs no lock.
std::string& Password() {
  static std::string password = "qwpt7319";
  return password;
}

}  // namespace

const std::string& DefaultSharePassword() {
  return Password();
}

void SetDefaultSharePassword(std::string password) {
  Password() = std::move(password);
}

}  // namespace nk
