// ReadHostMessage: the one reading of a host message (manager/host_message.h).
#include "manager/host_message.h"

#include <tinyxml2.h>

#include "host/host_link.h"

namespace nk {
namespace {

std::optional<int32_t> IntAttribute(const tinyxml2::XMLElement* element, const char* name) {
  int number = 0;
  if (element->QueryIntAttribute(name, &number) != tinyxml2::XML_SUCCESS) return std::nullopt;
  return static_cast<int32_t>(number);
}

bool IsOurs(const tinyxml2::XMLElement* storage) {
  int64_t id = 0;
  return storage->QueryInt64Attribute("ID", &id) == tinyxml2::XML_SUCCESS &&
         id == static_cast<int64_t>(kModuleId);
}

void ReadSettings(const tinyxml2::XMLElement* parent, std::map<std::string, std::string>& out) {
  for (const tinyxml2::XMLElement* set = parent->FirstChildElement("Set"); set != nullptr;
       set = set->NextSiblingElement("Set")) {
    const char* name = set->Attribute("Name");
    const char* value = set->Attribute("Value");
    if (name == nullptr || value == nullptr) continue;
    out[name] = value;
  }
}

GlobalRequest ReadGlobal(const tinyxml2::XMLElement* global) {
  GlobalRequest request;
  if (const tinyxml2::XMLElement* tgt = global->FirstChildElement("tgt")) {
    request.hasTgt = true;
    ReadSettings(tgt, request.tgt);
  }
  if (const tinyxml2::XMLElement* samba = global->FirstChildElement("Samba")) {
    request.hasSamba = true;
    ReadSettings(samba, request.samba);
  }
  return request;
}

int OplocksRequestOf(const tinyxml2::XMLElement* volume) {
  std::optional<int32_t> enabled = IntAttribute(volume, "OplocksEnabled");
  if (!enabled) return kOplocksKeep;
  return *enabled != 0 ? kOplocksOn : kOplocksOff;
}

StorageRequest ReadStorage(const tinyxml2::XMLElement* storage) {
  StorageRequest request;
  request.ours = IsOurs(storage);
  if (const char* id = storage->Attribute("ID")) request.id = id;
  for (const tinyxml2::XMLElement* disk = storage->FirstChildElement("Disk"); disk != nullptr;
       disk = disk->NextSiblingElement("Disk")) {
    std::optional<int32_t> slot = IntAttribute(disk, "ID");
    std::optional<int32_t> count = IntAttribute(disk, "Volumes");
    if (slot && count) request.disks.push_back(DiskRequest{*slot, *count});
  }
  for (const tinyxml2::XMLElement* volume = storage->FirstChildElement("Volume"); volume != nullptr;
       volume = volume->NextSiblingElement("Volume")) {
    std::optional<int32_t> id = IntAttribute(volume, "ID");
    std::optional<int32_t> slot = IntAttribute(volume, "Disk");
    std::optional<int32_t> type = IntAttribute(volume, "Type");
    if (!id || !slot || !type) continue;
    VolumeRequest entry;
    entry.volume = *id;
    entry.slot = *slot;
    entry.type = *type;
    if (const char* address = volume->Attribute("AllowedAddress")) entry.address = address;
    entry.oplocks = OplocksRequestOf(volume);
    request.volumes.push_back(entry);
  }
  if (const tinyxml2::XMLElement* global = storage->FirstChildElement("Global")) {
    request.global = ReadGlobal(global);
  }
  return request;
}

}  // namespace

HostMessage ReadHostMessage(const std::string& text) {
  HostMessage message;
  tinyxml2::XMLDocument document;
  if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return message;
  message.parsed = true;
  const tinyxml2::XMLElement* root = document.FirstChildElement("Zorv");
  if (root == nullptr) return message;
  message.hasRoot = true;
  message.delta = IntAttribute(root, "Delta");
  message.hasServers = root->FirstChildElement("Servers") != nullptr;
  for (const tinyxml2::XMLElement* storage = root->FirstChildElement("NetworkStorage");
       storage != nullptr; storage = storage->NextSiblingElement("NetworkStorage")) {
    message.storage.push_back(ReadStorage(storage));
  }
  return message;
}

}  // namespace nk
