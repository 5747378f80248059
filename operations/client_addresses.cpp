#include "operations/client_addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdint>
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

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsIpv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpv6(const std::string& text) {
  in6_addr address;
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A prefix length written in decimal without leading zeros, up to most; -1
// when the text is none.
int PrefixLength(const std::string& text, int most) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return -1;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value <= most ? value : -1;
}

// The prefix length of a netmask such as 255.255.255.0; -1 when the text is
// no address or its ones are not contiguous.
int NetmaskLength(const std::string& text) {
  in_addr mask;
  if (inet_pton(AF_INET, text.c_str(), &mask) != 1) return -1;
  uint32_t inverse = ~ntohl(mask.s_addr);
  if ((inverse & (inverse + 1)) != 0) return -1;
  int length = 32;
  for (; inverse != 0; inverse >>= 1) --length;
  return length;
}

// Labels of letters, digits and inner hyphens, joined by dots; the last label
// is not a number (10.0.0 is an address to the resolver, not a name).
bool IsHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  std::vector<std::string> labels;
  boost::algorithm::split(labels, text, [](char c) { return c == '.'; });
  for (const std::string& label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') {
        return false;
      }
    }
  }
  const std::string& last = labels.back();
  return !std::all_of(last.begin(), last.end(), IsDigit);
}

const char kEveryAddress[] =
    "it is a network of every address: give the addresses or networks of the clients";

// Why a text with a "/" is no network the module exports to; empty when it is.
std::string NetworkFault(const std::string& host) {
  size_t slash = host.find('/');
  std::string address = host.substr(0, slash);
  std::string length = host.substr(slash + 1);
  if (IsIpv4(address)) {
    int prefix =
        length.find('.') == std::string::npos ? PrefixLength(length, 32) : NetmaskLength(length);
    if (prefix < 0) return "its network part is neither a prefix length 1-32 nor a netmask";
    return prefix == 0 ? kEveryAddress : "";
  }
  if (IsIpv6(address)) {
    int prefix = PrefixLength(length, 128);
    if (prefix < 0) return "its network part is no prefix length 1-128";
    return prefix == 0 ? kEveryAddress : "";
  }
  return "it is not an IPv4 or IPv6 network";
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
    if (IsBlank(c)) return "it holds white space";
    if (IsControl(c)) return "it holds a control character";
    if (c == '(' || c == ')') return "it holds a parenthesis";
    if (c == '"' || c == '\'') return "it holds a quote";
  }
  if (host == "*") return "it grants every host: give the addresses or networks of the clients";
  if (host[0] == '@') return "it is a netgroup, whose members the module cannot check";
  if (host.find_first_of("*?[]") != std::string::npos) {
    return "it is a wildcard, which the server matches against names the module cannot check";
  }
  if (host.find('/') != std::string::npos) return NetworkFault(host);
  if (host.find(':') != std::string::npos) {
    return IsIpv6(host) ? "" : "it is not an IPv6 address";
  }
  if (IsIpv4(host) || IsHostName(host)) return "";
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    return "it is not an IPv4 address";
  }
  return "it is not an IPv4 or IPv6 address or network, nor a host name";
}

bool SameNfsClient(const std::string& requested, const std::string& listed) {
  if (requested == listed) return true;
  if (!IsHostName(requested) || !IsHostName(listed)) return false;
  std::string name = boost::algorithm::to_lower_copy(requested);
  std::string shown = boost::algorithm::to_lower_copy(listed);
  return name == shown || boost::algorithm::starts_with(shown, name + ".");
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
