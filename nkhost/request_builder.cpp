/*
 * Builds every request as a tinyxml2 tree and returns it as compact XML text. A builder owns a
 * local document, takes the root from Begin, hangs a NetworkStorage element with this module's ID
 * under it where the request needs one, adds its own elements and ends with Print. The elements
 * belong to that document, so the pointers the helpers return are valid while it lives. Numbers
 * are written as given, without range checks.
 */
#include "nkhost/request_builder.h"

#include <tinyxml2.h>

#include "host/host_interface.h"

namespace nk {
namespace nkhost {
namespace {

std::string Print(const tinyxml2::XMLDocument& document) {
  // True selects compact output, without line breaks or indentation. CStr points into the
  // printer's own buffer, which ends with this function, so the text is copied.
  tinyxml2::XMLPrinter printer(nullptr, true);
  document.Print(&printer);
  return std::string(printer.CStr());
}

// The document and its "Zorv" root with "Delta".
tinyxml2::XMLElement* Begin(tinyxml2::XMLDocument& document, int32_t delta) {
  document.InsertFirstChild(document.NewDeclaration());
  tinyxml2::XMLElement* root = document.NewElement("Zorv");
  root->SetAttribute("Delta", delta);
  document.InsertEndChild(root);
  return root;
}

tinyxml2::XMLElement* Storage(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* root) {
  tinyxml2::XMLElement* storage = document.NewElement("NetworkStorage");
  // The cast picks the 64-bit overload; PlanRequest reads the ID back with the 64-bit query.
  storage->SetAttribute("ID", static_cast<int64_t>(NK_MODULE_ID));
  root->InsertEndChild(storage);
  return storage;
}

void AddParameters(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* list,
                   const std::vector<Parameter>& parameters) {
  for (const Parameter& parameter : parameters) {
    tinyxml2::XMLElement* set = document.NewElement("Set");
    set->SetAttribute("Name", parameter.first.c_str());
    set->SetAttribute("Value", parameter.second.c_str());
    list->InsertEndChild(set);
  }
}

}  // namespace

std::string BuildStatusRequest() {
  tinyxml2::XMLDocument document;
  Storage(document, Begin(document, 1));
  return Print(document);
}

std::string BuildRepartitionRequest(int32_t slot, int32_t count) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* storage = Storage(document, Begin(document, 1));
  tinyxml2::XMLElement* disk = document.NewElement("Disk");
  disk->SetAttribute("ID", slot);
  disk->SetAttribute("Volumes", count);
  storage->InsertEndChild(disk);
  return Print(document);
}

std::string BuildPublishRequest(int32_t slot, int32_t volume, int32_t type,
                                const std::string* address, int32_t oplocks) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* storage = Storage(document, Begin(document, 1));
  tinyxml2::XMLElement* element = document.NewElement("Volume");
  element->SetAttribute("ID", volume);
  element->SetAttribute("Disk", slot);
  element->SetAttribute("Type", type);
  // Null leaves the attribute out, while an empty string is written as AllowedAddress="", so the
  // two stay distinct for the reader.
  if (address != nullptr) element->SetAttribute("AllowedAddress", address->c_str());
  // A negative value leaves the attribute out; any positive one is written as 1.
  if (oplocks >= 0) element->SetAttribute("OplocksEnabled", oplocks != 0 ? 1 : 0);
  storage->InsertEndChild(element);
  return Print(document);
}

std::string BuildGlobalRequest(const std::vector<Parameter>& tgt,
                               const std::vector<Parameter>& samba) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* storage = Storage(document, Begin(document, 1));
  tinyxml2::XMLElement* global = document.NewElement("Global");
  // Both list elements are written even when empty, so an empty vector clears that service's
  // parameters.
  tinyxml2::XMLElement* tgtList = document.NewElement("tgt");
  AddParameters(document, tgtList, tgt);
  global->InsertEndChild(tgtList);
  tinyxml2::XMLElement* sambaList = document.NewElement("Samba");
  AddParameters(document, sambaList, samba);
  global->InsertEndChild(sambaList);
  storage->InsertEndChild(global);
  return Print(document);
}

std::string BuildSerialRequest() {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* root = Begin(document, 0);
  root->InsertEndChild(document.NewElement("Servers"));
  return Print(document);
}

}  // namespace nkhost
}  // namespace nk
