// The full status document: the global settings of both sharing services and
// every disk and volume with how it is published.
#include <tinyxml2.h>

#include "host/host_interface.h"
#include "host/host_link.h"
#include "manager/status_model.h"
#include "manager/storage_manager.h"

namespace nk {
namespace {

constexpr int kIscsiPort = 3260;

void AddSetting(tinyxml2::XMLElement* parent, const std::string& name, const std::string& value) {
  tinyxml2::XMLElement* set = parent->InsertNewChildElement("Set");
  set->SetAttribute("Name", name.c_str());
  set->SetAttribute("Value", value.c_str());
}

void AddVolume(tinyxml2::XMLElement* storage, int32_t slot, int32_t number, const Volume& volume,
               bool& runningOplocks) {
  tinyxml2::XMLElement* element = storage->InsertNewChildElement("Volume");
  element->SetAttribute("ID", number);
  element->SetAttribute("Disk", slot);
  element->SetAttribute("Name", volume.device.c_str());
  element->SetAttribute("SizeGB", volume.sizeGiB);
  element->SetAttribute("Location", volume.location.c_str());
  element->SetAttribute("Type", static_cast<int32_t>(volume.type));
  // The address is written only for these two types, so an unpublished volume carries neither an
  // address nor share credentials.
  if (volume.type == kVolumeIscsi || volume.type == kVolumeNfs) {
    element->SetAttribute("AllowedAddress", volume.allowedAddress.c_str());
  } else if (volume.type == kVolumeSamba) {
    // A share without its own setting follows the share before it on the
    // disk, and the first follows the global setting.
    bool enabled = runningOplocks;
    // With the global setting on, three shares set to unset, disabled and unset report 1, 0 and 0:
    // the third follows the second. Volumes of other types in between leave the running value
    // alone.
    if (volume.oplocks == kOplocksEnabled) enabled = true;
    if (volume.oplocks == kOplocksDisabled) enabled = false;
    runningOplocks = enabled;
    element->SetAttribute("UserName", volume.userName.c_str());
    // The document now holds the password in plain text, so code that stores or logs it must strip
    // this attribute first.
    element->SetAttribute("Password", volume.password.c_str());
    element->SetAttribute("OplocksEnabled", enabled ? 1 : 0);
  }
}

Disk LeftDisk(const Disk& left) {
  Disk disk;
  disk.slot = left.slot;
  disk.state = left.state;
  for (const auto& item : left.volumes) disk.volumes[item.first].type = kVolumeNone;
  return disk;
}

}  // namespace

void FillStatusDocument(tinyxml2::XMLDocument& document, const StatusModel& model) {
  AddDeclaration(document);
  tinyxml2::XMLElement* root = document.NewElement("Zorv");
  root->SetAttribute("Delta", 0);
  tinyxml2::XMLElement* storage = document.NewElement("NetworkStorage");
  storage->SetAttribute("ID", kModuleId);
  storage->SetAttribute("ISCSIPort", kIscsiPort);
  storage->SetAttribute("RestoreDefault", 0);
  storage->SetAttribute("UpdateGlobal", 0);
  storage->SetAttribute("HasNFSSupport", model.nfsAvailable ? 1 : 0);

  tinyxml2::XMLElement* global = storage->InsertNewChildElement("Global");
  tinyxml2::XMLElement* tgt = global->InsertNewChildElement("tgt");
  for (const auto& setting : model.tgtSettings) AddSetting(tgt, setting.first, setting.second);

  bool globalOplocks = true;
  for (const IniSection& section : model.sambaGlobals) {
    tinyxml2::XMLElement* samba = global->InsertNewChildElement("Samba");
    for (const auto& entry : section.entries) {
      AddSetting(samba, entry.first, entry.second);
      if (entry.first == "oplocks" && entry.second == "no") globalOplocks = false;
    }
  }
  storage->SetAttribute("OplocksEnabled", globalOplocks ? 1 : 0);

  for (const auto& item : model.disks) {
    // A disk that has left its slot is listed by its slot and its volumes'
    // numbers only: no device, no size, nothing published.
    const Disk& disk = item.second.state == kDeleted ? LeftDisk(item.second) : item.second;
    tinyxml2::XMLElement* element = storage->InsertNewChildElement("Disk");
    element->SetAttribute("ID", disk.slot);
    element->SetAttribute("Name", disk.device.c_str());
    element->SetAttribute("Size", disk.sizeGiB);
    element->SetAttribute("MinVolumes", disk.minVolumes);
    element->SetAttribute("MaxVolumes", disk.maxVolumes);
    element->SetAttribute("Volumes", static_cast<uint32_t>(disk.volumes.size()));
    // Written only where the health is known, after the attributes every
    // host reads: a host that reads attributes by name never meets them.
    auto health = model.health.find(disk.slot);
    if (item.second.state != kDeleted && health != model.health.end()) {
      element->SetAttribute("Health", health->second.health.c_str());
      element->SetAttribute("HealthDetail", health->second.detail.c_str());
    }
    bool runningOplocks = globalOplocks;
    for (const auto& volume : disk.volumes) {
      AddVolume(storage, disk.slot, volume.first, volume.second, runningOplocks);
    }
  }
  root->InsertEndChild(storage);
  document.InsertEndChild(root);
}

void StorageManager::FillStatus(tinyxml2::XMLDocument& document) {
  config.RefreshTgtGlobalSettings();
  FillStatusDocument(document, CaptureModel());
}

void StorageManager::BuildStatus(tinyxml2::XMLDocument& document) {
  FillStatus(document);
  SendDocument(document, NK_KIND_DOCUMENT);
  SaveStatusFile(document, nullptr);
}

}  // namespace nk
