// The password reported for every Samba volume. It is a setting of the
// module: the settings loader sets it at start-up; it is never logged.
#ifndef NK_OPERATIONS_SHARE_PASSWORD_H
#define NK_OPERATIONS_SHARE_PASSWORD_H

#include <string>

namespace nk {

// The current value ("qwpt7319" until a setting replaces it).
const std::string& DefaultSharePassword();

void SetDefaultSharePassword(std::string password);

}  // namespace nk

#endif
