// Client addresses given by the host become export lines and target access
// lines. NFS clients are taken only in forms whose grant the module can read
// back from the server's export table and compare with what was asked;
// initiator addresses are kept from carrying extra words or lines.
#ifndef NK_OPERATIONS_CLIENT_ADDRESSES_H
#define NK_OPERATIONS_CLIENT_ADDRESSES_H

#include <string>
#include <vector>

namespace nk {

// The address text split at every ",", each piece trimmed of white space;
// empty pieces are dropped.
std::vector<std::string> SplitClientHosts(const std::string& text);

// Empty when the (trimmed) NFS client piece is one the module publishes to;
// otherwise why not. Accepted: an IPv4 address (10.0.0.5), an IPv4 network in
// CIDR (10.0.1.0/24) or netmask form (10.0.1.0/255.255.255.0), an IPv6
// address (fe80::2) or network (2001:db8::/64), and a DNS host name
// (recorder-1.example.com). Everything else is refused: "*" and networks of
// every address, the wildcards "*", "?" and "[...]", "@netgroup", "gss/..."
// and any text that is none of the accepted forms.
std::string NfsClientFault(const std::string& host);

// True when the server's listing names the client the request gave: the same
// text, or for a host name the name exportfs resolved it to (the same name in
// another case, or its full name when a short one was given).
bool SameNfsClient(const std::string& requested, const std::string& listed);

// Empty when the iSCSI initiator address is acceptable; otherwise why not.
// Refused: white space or a control character.
std::string InitiatorFault(const std::string& address);

// The text with control characters shown as \xNN, for log lines.
std::string PrintableText(const std::string& text);

}  // namespace nk

#endif
