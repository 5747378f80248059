// The module-information document that Open sends to the host.
#ifndef NK_HOST_MODULE_INFO_H
#define NK_HOST_MODULE_INFO_H

#include <string>

namespace tinyxml2 {
class XMLDocument;
}

namespace nk {

// Fills an empty document; tgtadmVersion is empty before start-up queried it.
void BuildModuleInformation(tinyxml2::XMLDocument& document, const std::string& tgtadmVersion);

}  // namespace nk

#endif
