/*
 * Checks a value character by character before it goes into a line-based configuration file, and
 * makes refused text printable. CheckConfigValue stops at the first character that Refusal gives a
 * reason for, then looks at the ending. The value and its owner pass through EscapeForLog, so a
 * refused line feed cannot split the log line.
 */
#include "sysconfig/value_checks.h"

#include <cstdio>

#include "host/log.h"

namespace nk {
namespace {

// Why the character is refused under the rules, or nullptr.
const char* Refusal(char c, unsigned rules) {
  // The first three cases ignore rules, which is why kNoLineBreaks can be 0.
  switch (c) {
    case '\n':
      return "a line feed";
    case '\r':
      return "a carriage return";
    case '\0':
      return "a NUL byte";
    case '=':
      return (rules & kNoEquals) ? "\"=\"" : nullptr;
    case '[':
    case ']':
      return (rules & kNoBrackets) ? "a bracket" : nullptr;
    case '(':
    case ')':
      return (rules & kNoParentheses) ? "a parenthesis" : nullptr;
    case '<':
    case '>':
      return (rules & kNoAngles) ? "\"<\" or \">\"" : nullptr;
    case ' ':
    case '\t':
    case '\v':
    case '\f':
      return (rules & kNoWhiteSpace) ? "white space" : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

std::string EscapeForLog(const std::string& value) {
  std::string text;
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for < 0x20; as
    // unsigned, UTF-8 text stays unescaped.
    unsigned char u = static_cast<unsigned char>(c);
    // Doubling keeps a typed \n distinct from a real line feed.
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", u);
      text += code;
    } else {
      text += c;
    }
  }
  return text;
}

bool CheckConfigValue(const std::string& value, unsigned rules, const char* what,
                      const std::string& owner) {
  const char* reason = nullptr;
  for (char c : value) {
    reason = Refusal(c, rules);
    if (reason != nullptr) break;
  }
  // Only the last character counts: "a\b" passes, "ab\" does not.
  if (reason == nullptr && (rules & kNoTrailingEscape) && !value.empty() && value.back() == '\\') {
    reason = "a final backslash";
  }
  if (reason == nullptr) return true;
  Log(kLogFailure, "Refused %s \"%s\" of '%s': it holds %s", what, EscapeForLog(value).c_str(),
      EscapeForLog(owner).c_str(), reason);
  return false;
}

}  // namespace nk
