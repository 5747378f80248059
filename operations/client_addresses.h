// Client addresses given by the host become export lines and target access
// lines; these checks keep them from carrying options or extra lines.
#ifndef NK_OPERATIONS_CLIENT_ADDRESSES_H
#define NK_OPERATIONS_CLIENT_ADDRESSES_H

#include <string>
#include <vector>

namespace nk {

// The address text split at every ",", each piece trimmed of white space;
// empty pieces are dropped.
std::vector<std::string> SplitClientHosts(const std::string& text);

// Empty when the (trimmed) NFS client piece is acceptable; otherwise why not.
// Refused: white space, "(", ")", a quote or a control character.
std::string NfsClientFault(const std::string& host);

// Empty when the iSCSI initiator address is acceptable; otherwise why not.
// Refused: white space or a control character.
std::string InitiatorFault(const std::string& address);

// The text with control characters shown as \xNN, for log lines.
std::string PrintableText(const std::string& text);

}  // namespace nk

#endif
