// The module's side of the host callback: the one place that keeps the
// callback and sends requests, documents and channel data through it.
#ifndef NK_HOST_HOST_LINK_H
#define NK_HOST_HOST_LINK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_interface.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace nk {

constexpr uint32_t kModuleId = NK_MODULE_ID;

void SetHostCallback(HostCallback callback);
HostCallback GetHostCallback();

// A request with size, version and module filled in; the caller sets the rest.
HostRequest MakeHostRequest(uint32_t kind, uint32_t subkind);

// Calls the host with a zeroed result. Returns false when there is no callback;
// otherwise the callback's status and the result value are handed back.
bool CallHost(const HostRequest& request, int32_t* status, int32_t* value);

// Prints the document compactly and sends it with the given kind and the XML
// document subkind. The host's answer is not examined.
void SendDocument(const tinyxml2::XMLDocument& document, uint32_t kind);

// Compact text of a document, as it is sent.
std::string PrintCompact(const tinyxml2::XMLDocument& document);

// Adds the declaration every document starts with (version, encoding and
// standalone empty: printed as <?xml ?>).
void AddDeclaration(tinyxml2::XMLDocument& document);

}  // namespace nk

#endif
