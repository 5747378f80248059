// Values written into configuration files one per line must not be able to
// change the file's structure. Each check logs (level 50) which value it
// refused and why.
#ifndef NK_SYSCONFIG_VALUE_CHECKS_H
#define NK_SYSCONFIG_VALUE_CHECKS_H

#include <string>

namespace nk {

enum ValueRule : unsigned {
  kNoLineBreaks = 0,            // line feed, carriage return and NUL: always refused
  kNoEquals = 1u << 0,          // "="
  kNoBrackets = 1u << 1,        // "[" and "]"
  kNoParentheses = 1u << 2,     // "(" and ")"
  kNoAngles = 1u << 3,          // "<" and ">"
  kNoWhiteSpace = 1u << 4,      // blanks and tabs
  kNoTrailingEscape = 1u << 5,  // a final "\" would join the next line
};

// True when the value may be written. what names the value in the message
// (e.g. "smb.conf key"), owner the entry it belongs to.
bool CheckConfigValue(const std::string& value, unsigned rules, const char* what,
                      const std::string& owner);

// The value with control characters and backslashes escaped, for log lines.
std::string EscapeForLog(const std::string& value);

}  // namespace nk

#endif
