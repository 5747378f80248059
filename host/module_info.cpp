/*
 * Builds a document with one module and, inside it, one library, whose version is supplied by the
 * caller.
 */
#include "host/module_info.h"

#include <tinyxml2.h>

#include "host/host_link.h"
#include "module_version.h"

namespace nk {

void BuildModuleInformation(tinyxml2::XMLDocument& document, const std::string& tgtadmVersion) {
  AddDeclaration(document);
  tinyxml2::XMLElement* root = document.NewElement("Zorv");
  root->SetAttribute("Delta", 0);
  tinyxml2::XMLElement* modules = document.NewElement("Modules");
  tinyxml2::XMLElement* module = document.NewElement("Module");
  module->SetAttribute("Name", "Tessan");
  // Written in decimal, so 0x440000 appears as 4456448.
  module->SetAttribute("ID", kModuleId);
  module->SetAttribute("Version", NK_MODULE_VERSION);
  tinyxml2::XMLElement* library = document.NewElement("Library");
  library->SetAttribute("Name", "tgt");
  library->SetAttribute("Filename", "tgtadm");
  library->SetAttribute("Version", tgtadmVersion.c_str());
  // NewElement ties an element to the document's memory, but it is printed only once it is
  // inserted under a parent.
  module->InsertEndChild(library);
  modules->InsertEndChild(module);
  root->InsertEndChild(modules);
  document.InsertEndChild(root);
}

}  // namespace nk
