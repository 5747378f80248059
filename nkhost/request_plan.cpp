/*
 * Turns request text into a RequestPlan by walking the XML from Zorv down. The value of Delta
 * decides the path: 0 looks for Servers alone, 1 collects disks, volumes and global parameters
 * from the storage elements with this module's ID, and other values end the walk. Well-formed text
 * that asks nothing of the module still gives true, with a plan that lists nothing.
 */
#include "nkhost/request_plan.h"

#include <tinyxml2.h>

#include "host/host_interface.h"

namespace nk {
namespace nkhost {
namespace {

bool IsModuleStorage(const tinyxml2::XMLElement* storage) {
  int64_t id = 0;
  return storage->QueryInt64Attribute("ID", &id) == tinyxml2::XML_SUCCESS &&
         id == static_cast<int64_t>(NK_MODULE_ID);
}

void ReadParameters(const tinyxml2::XMLElement* list, std::vector<Parameter>& out) {
  for (const tinyxml2::XMLElement* set = list->FirstChildElement("Set"); set != nullptr;
       set = set->NextSiblingElement("Set")) {
    const char* name = set->Attribute("Name");
    const char* value = set->Attribute("Value");
    // An entry lacking either attribute is skipped; an empty value is kept, and so are repeated
    // names.
    if (name != nullptr && value != nullptr) out.emplace_back(name, value);
  }
}

}  // namespace

bool PlanRequest(const std::string& text, RequestPlan& plan, std::string& error) {
  plan = RequestPlan();
  tinyxml2::XMLDocument xml;
  if (xml.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    error = xml.ErrorStr() != nullptr ? xml.ErrorStr() : "not XML";
    return false;
  }
  // A text with nothing but a comment or a declaration parses without error, yet has no root.
  if (xml.RootElement() == nullptr) {
    error = "no element";
    return false;
  }
  const tinyxml2::XMLElement* root = xml.FirstChildElement("Zorv");
  if (root == nullptr) return true;
  int delta = 0;
  if (root->QueryIntAttribute("Delta", &delta) != tinyxml2::XML_SUCCESS) return true;
  plan.hasDelta = true;
  plan.delta = delta;
  if (delta == 0) {
    plan.serial = root->FirstChildElement("Servers") != nullptr;
    return true;
  }
  if (delta != 1) return true;
  const tinyxml2::XMLElement* first = root->FirstChildElement("NetworkStorage");
  // The first storage element alone decides the preview, while the loop takes requests from every
  // matching one: with a foreign element first and the module's second, expectsPreview stays false
  // and disks can still fill.
  plan.expectsPreview = first != nullptr && IsModuleStorage(first);
  for (const tinyxml2::XMLElement* storage = first; storage != nullptr;
       storage = storage->NextSiblingElement("NetworkStorage")) {
    if (!IsModuleStorage(storage)) continue;
    for (const tinyxml2::XMLElement* disk = storage->FirstChildElement("Disk"); disk != nullptr;
         disk = disk->NextSiblingElement("Disk")) {
      DiskRequest request;
      // Both numbers must parse; slot may already be set when count fails, so the half-filled
      // local is dropped.
      if (disk->QueryIntAttribute("ID", &request.slot) == tinyxml2::XML_SUCCESS &&
          disk->QueryIntAttribute("Volumes", &request.count) == tinyxml2::XML_SUCCESS) {
        plan.disks.push_back(request);
      }
    }
    for (const tinyxml2::XMLElement* volume = storage->FirstChildElement("Volume");
         volume != nullptr; volume = volume->NextSiblingElement("Volume")) {
      VolumeRequest request;
      if (volume->QueryIntAttribute("Type", &request.type) == tinyxml2::XML_SUCCESS &&
          volume->QueryIntAttribute("ID", &request.volume) == tinyxml2::XML_SUCCESS &&
          volume->QueryIntAttribute("Disk", &request.slot) == tinyxml2::XML_SUCCESS) {
        plan.volumes.push_back(request);
      }
    }
    if (const tinyxml2::XMLElement* global = storage->FirstChildElement("Global")) {
      // The module empties both lists first, then reads what is given.
      plan.hasGlobal = true;
      // A later Global replaces an earlier one, and a Global with just a tgt list leaves samba
      // empty.
      plan.tgt.clear();
      plan.samba.clear();
      if (const tinyxml2::XMLElement* tgt = global->FirstChildElement("tgt")) {
        ReadParameters(tgt, plan.tgt);
      }
      if (const tinyxml2::XMLElement* samba = global->FirstChildElement("Samba")) {
        ReadParameters(samba, plan.samba);
      }
    }
  }
  return true;
}

}  // namespace nkhost
}  // namespace nk
