#include "nkhost/full_status.h"

#include <tinyxml2.h>

namespace nk {
namespace nkhost {
namespace {

std::string Text(const tinyxml2::XMLElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The fallback covers both a missing attribute and one that is not an integer, so callers cannot
// tell these apart.
int32_t Number(const tinyxml2::XMLElement* element, const char* name, int32_t fallback) {
  int value = fallback;
  if (element->QueryIntAttribute(name, &value) != tinyxml2::XML_SUCCESS) return fallback;
  return static_cast<int32_t>(value);
}

// Appends to out without clearing it, so several lists can be gathered into one.
void ReadParameters(const tinyxml2::XMLElement* list, std::vector<Parameter>& out) {
  for (const tinyxml2::XMLElement* set = list->FirstChildElement("Set"); set != nullptr;
       set = set->NextSiblingElement("Set")) {
    out.emplace_back(Text(set, "Name"), Text(set, "Value"));
  }
}

}  // namespace

// The pointer refers to an element of disks and is valid only while that vector is unchanged. If a
// slot is listed twice, the first entry wins.
const StatusDisk* FullStatus::FindDisk(int32_t slot) const {
  for (const StatusDisk& disk : disks) {
    if (disk.slot == slot) return &disk;
  }
  return nullptr;
}

const StatusVolume* FullStatus::FindVolume(int32_t slot, int32_t id) const {
  for (const StatusVolume& volume : volumes) {
    if (volume.slot == slot && volume.id == id) return &volume;
  }
  return nullptr;
}

bool ParseFullStatus(const std::string& text, FullStatus& out) {
  out = FullStatus();
  tinyxml2::XMLDocument xml;
  if (xml.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = xml.FirstChildElement("Zorv");
  if (root == nullptr) return false;
  const tinyxml2::XMLElement* storage = root->FirstChildElement("NetworkStorage");
  if (storage == nullptr) return false;
  out.nfsSupport = Number(storage, "HasNFSSupport", -1);
  out.oplocks = Number(storage, "OplocksEnabled", -1);
  out.iscsiPort = Number(storage, "ISCSIPort", -1);
  if (const tinyxml2::XMLElement* global = storage->FirstChildElement("Global")) {
    if (const tinyxml2::XMLElement* tgt = global->FirstChildElement("tgt")) {
      ReadParameters(tgt, out.tgt);
    }
    for (const tinyxml2::XMLElement* samba = global->FirstChildElement("Samba"); samba != nullptr;
         samba = samba->NextSiblingElement("Samba")) {
      out.hasSamba = true;
      ReadParameters(samba, out.samba);
    }
  }
  for (const tinyxml2::XMLElement* element = storage->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    std::string name = element->Name();
    if (name == "Disk") {
      StatusDisk disk;
      disk.slot = Number(element, "ID", 0);
      disk.device = Text(element, "Name");
      disk.sizeGiB = Text(element, "Size");
      disk.minVolumes = Number(element, "MinVolumes", 0);
      disk.maxVolumes = Number(element, "MaxVolumes", 0);
      disk.volumes = Number(element, "Volumes", 0);
      disk.health = Text(element, "Health");
      disk.healthDetail = Text(element, "HealthDetail");
      out.disks.push_back(disk);
    } else if (name == "Volume") {
      StatusVolume volume;
      volume.id = Number(element, "ID", 0);
      volume.slot = Number(element, "Disk", 0);
      volume.device = Text(element, "Name");
      volume.sizeGiB = Text(element, "SizeGB");
      volume.location = Text(element, "Location");
      volume.type = Number(element, "Type", kTypeNone);
      volume.allowedAddress = Text(element, "AllowedAddress");
      volume.userName = Text(element, "UserName");
      volume.oplocks = Number(element, "OplocksEnabled", -1);
      out.volumes.push_back(volume);
    }
  }
  return true;
}

// An unlisted number still gives usable text for messages: 3 becomes "type 3", which TypeFromName
// does not accept back.
std::string TypeName(int32_t type) {
  switch (type) {
    case kTypeNone:
      return "none";
    case kTypeSamba:
      return "samba";
    case kTypeIscsi:
      return "iscsi";
    case kTypeNfs:
      return "nfs";
    default:
      return "type " + std::to_string(type);
  }
}

// Names must match exactly, in lower case. For an unknown name, type keeps its old value.
bool TypeFromName(const std::string& name, int32_t& type) {
  if (name == "none") {
    type = kTypeNone;
  } else if (name == "samba") {
    type = kTypeSamba;
  } else if (name == "iscsi") {
    type = kTypeIscsi;
  } else if (name == "nfs") {
    type = kTypeNfs;
  } else {
    return false;
  }
  return true;
}

}  // namespace nkhost
}  // namespace nk
