/*
 * Splits and screens client address text before it goes into configuration lines. The two fault
 * functions walk the bytes and return the reason for the first one they refuse, or an empty
 * string, so callers test the result with empty(). Refused text passes through PrintableText
 * before it is logged, which keeps a line break in it from splitting the log line.
 */
#include "operations/client_addresses.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdio>

namespace nk {
namespace {

// Taking unsigned char keeps bytes from 0x80 up, as in UTF-8 text, from being negative and so
// counted as control characters.
bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> SplitClientHosts(const std::string& text) {
  std::vector<std::string> pieces;
  // For example " a, ,b" gives "a" and "b"; empty text splits into one empty piece and so yields
  // no hosts.
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(","));
  std::vector<std::string> hosts;
  for (std::string& piece : pieces) {
    boost::algorithm::trim(piece);
    if (!piece.empty()) hosts.push_back(piece);
  }
  return hosts;
}

std::string NfsClientFault(const std::string& host) {
  for (unsigned char c : host) {
    // A tab passes both tests, so asking IsBlank first reports it as white space.
    if (IsBlank(c)) return "it holds white space";
    if (IsControl(c)) return "it holds a control character";
    if (c == '(' || c == ')') return "it holds a parenthesis";
    if (c == '"' || c == '\'') return "it holds a quote";
  }
  return std::string();
}

std::string InitiatorFault(const std::string& address) {
  for (unsigned char c : address) {
    if (IsBlank(c)) return "it holds white space";
    if (IsControl(c)) return "it holds a control character";
  }
  return std::string();
}

std::string PrintableText(const std::string& text) {
  std::string printable;
  for (unsigned char c : text) {
    if (IsControl(c)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      printable += escaped;
    } else {
      printable += static_cast<char>(c);
    }
  }
  return printable;
}

}  // namespace nk
