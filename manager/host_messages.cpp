// The host's XML requests: answered at once with a preview on the host's
// thread, queued, and carried out one by one on the worker.
#include <map>
#include <string>
#include <utility>

#include <tinyxml2.h>

#include "host/host_interface.h"
#include "host/host_link.h"
#include "host/log.h"
#include "manager/operation_status.h"
#include "manager/status_model.h"
#include "manager/storage_manager.h"

namespace nk {
namespace {

using VolumeKey = std::pair<int32_t, int32_t>;  // slot, volume number

bool IntAttribute(const tinyxml2::XMLElement* element, const char* name, int32_t& value) {
  int number = 0;
  if (element->QueryIntAttribute(name, &number) != tinyxml2::XML_SUCCESS) return false;
  value = number;
  return true;
}

bool IsOurs(const tinyxml2::XMLElement* storage) {
  int64_t id = 0;
  return storage->QueryInt64Attribute("ID", &id) == tinyxml2::XML_SUCCESS &&
         id == static_cast<int64_t>(kModuleId);
}

// The "NetworkStorage" element of a configuration message for this module
// that the preview looks at, or null.
const tinyxml2::XMLElement* ConfigurationOf(const tinyxml2::XMLDocument& document) {
  const tinyxml2::XMLElement* root = document.FirstChildElement("Zorv");
  if (root == nullptr) return nullptr;
  int32_t delta = 0;
  if (!IntAttribute(root, "Delta", delta) || delta != 1) return nullptr;
  const tinyxml2::XMLElement* storage = root->FirstChildElement("NetworkStorage");
  if (storage == nullptr || !IsOurs(storage)) return nullptr;
  return storage;
}

// The in-progress value the host sees for a requested change of type.
int32_t PreviewCode(int32_t current, int32_t requested) {
  if (current == kVolumeNone) {
    if (requested == kVolumeIscsi) return -13;
    if (requested == kVolumeSamba) return -7;
    return 0;
  }
  if (current == kVolumeSamba) return requested == kVolumeSamba ? 0 : -8;
  if (current == kVolumeIscsi) return requested == kVolumeIscsi ? 0 : -14;
  return 0;
}

void ReadCustomSettings(const tinyxml2::XMLElement* parent, StringMap& settings) {
  for (const tinyxml2::XMLElement* set = parent->FirstChildElement("Set"); set != nullptr;
       set = set->NextSiblingElement("Set")) {
    const char* name = set->Attribute("Name");
    const char* value = set->Attribute("Value");
    if (name == nullptr || value == nullptr) continue;
    settings[name] = value;  // a later entry replaces an earlier one
  }
}

int OplocksRequestOf(const tinyxml2::XMLElement* volume) {
  int32_t enabled = 0;
  if (!IntAttribute(volume, "OplocksEnabled", enabled)) return kOplocksKeep;
  return enabled != 0 ? kOplocksOn : kOplocksOff;
}

// Clears the repartitioning flag however the repartition ends.
class RepartitionFlag {
 public:
  explicit RepartitionFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~RepartitionFlag() { flag_.exchange(false); }
  RepartitionFlag(const RepartitionFlag&) = delete;
  RepartitionFlag& operator=(const RepartitionFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

void StorageManager::HandleMessage(const char* bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return;
  const std::string text(bytes, static_cast<size_t>(length));
  tinyxml2::XMLDocument message;
  if (message.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return;

  const tinyxml2::XMLElement* storage = ConfigurationOf(message);
  if (storage == nullptr) {
    std::lock_guard<std::mutex> lock(queueMutex);
    pendingMessages.push_back(text);
    queueSignal.notify_all();
    return;
  }
  if (repartitioning.load()) return;

  std::map<VolumeKey, int32_t> requestedTypes;
  std::map<VolumeKey, std::string> requestedAddresses;
  for (const tinyxml2::XMLElement* volume = storage->FirstChildElement("Volume"); volume != nullptr;
       volume = volume->NextSiblingElement("Volume")) {
    int32_t id = 0, type = 0, slot = 0;
    if (!IntAttribute(volume, "ID", id) || !IntAttribute(volume, "Type", type) ||
        !IntAttribute(volume, "Disk", slot)) {
      continue;
    }
    requestedTypes[VolumeKey(slot, id)] = type;
    if (const char* address = volume->Attribute("AllowedAddress")) {
      requestedAddresses[VolumeKey(slot, id)] = address;
    }
  }

  // The answer is built from the model as the worker's last completed step
  // left it: the host's thread never waits for the step the worker is in,
  // and runs no program. Answers are queued in the order they are sent.
  std::lock_guard<std::mutex> previews(previewMutex);
  const StatusModel model = PublishedModel();
  tinyxml2::XMLDocument preview;
  FillStatusDocument(preview, model);
  SendDocument(preview, NK_KIND_DOCUMENT);
  SaveStatusFile(preview, &model);
  if (tinyxml2::XMLElement* root = preview.FirstChildElement("Zorv")) {
    if (tinyxml2::XMLElement* status = root->FirstChildElement("NetworkStorage")) {
      for (tinyxml2::XMLElement* volume = status->FirstChildElement("Volume"); volume != nullptr;
           volume = volume->NextSiblingElement("Volume")) {
        int32_t id = 0, slot = 0;
        if (!IntAttribute(volume, "ID", id) || !IntAttribute(volume, "Disk", slot)) continue;
        auto type = requestedTypes.find(VolumeKey(slot, id));
        if (type != requestedTypes.end()) {
          volume->SetAttribute("Type", type->second);
          volume->SetAttribute("Location", "");
        }
        auto address = requestedAddresses.find(VolumeKey(slot, id));
        if (address != requestedAddresses.end()) {
          volume->SetAttribute("AllowedAddress", address->second.c_str());
        }
      }
    }
  }
  SendDocument(preview, NK_KIND_DOCUMENT);

  for (const auto& request : requestedTypes) {
    auto disk = model.disks.find(request.first.first);
    if (disk == model.disks.end()) continue;
    auto volume = disk->second.volumes.find(request.first.second);
    int32_t current = volume == disk->second.volumes.end() ? kVolumeNone : volume->second.type;
    SendStatus(disk->second, PreviewCode(current, request.second), false, request.first.second);
  }

  std::lock_guard<std::mutex> lock(queueMutex);
  pendingMessages.push_back(text);
  queueSignal.notify_all();
}

bool StorageManager::ProcessMessage(const std::string& text) {
  tinyxml2::XMLDocument message;
  if (message.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = message.FirstChildElement("Zorv");
  int32_t delta = 0;
  if (root == nullptr || !IntAttribute(root, "Delta", delta)) return false;

  if (delta == 0) {
    if (root->FirstChildElement("Servers") == nullptr) return false;
    tinyxml2::XMLDocument serial;
    if (serial.LoadFile(kSerialFileName) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* top = serial.RootElement();
    const tinyxml2::XMLElement* number = top ? top->FirstChildElement("SerialNumber") : nullptr;
    const char* value = number ? number->Attribute("value") : nullptr;
    if (value != nullptr) config.SetSerialNumber(value);
    return false;
  }
  if (delta != 1) return false;

  bool result = false;
  for (const tinyxml2::XMLElement* storage = root->FirstChildElement("NetworkStorage");
       storage != nullptr; storage = storage->NextSiblingElement("NetworkStorage")) {
    if (!IsOurs(storage)) continue;

    for (const tinyxml2::XMLElement* disk = storage->FirstChildElement("Disk"); disk != nullptr;
         disk = disk->NextSiblingElement("Disk")) {
      int32_t slot = 0, count = 0;
      if (!IntAttribute(disk, "ID", slot) || !IntAttribute(disk, "Volumes", count)) continue;
      if (repartitioning.exchange(true)) continue;
      RepartitionFlag flag(repartitioning);
      ClearFormerDisk(slot);
      RepartitionDisk(slot, count);
    }

    for (const tinyxml2::XMLElement* volume = storage->FirstChildElement("Volume");
         volume != nullptr; volume = volume->NextSiblingElement("Volume")) {
      int32_t type = 0, id = 0, slot = 0;
      if (!IntAttribute(volume, "Type", type) || !IntAttribute(volume, "ID", id) ||
          !IntAttribute(volume, "Disk", slot)) {
        continue;
      }
      ClearFormerDisk(slot);
      ConfigureVolume(id, slot, type, volume->Attribute("AllowedAddress"),
                      OplocksRequestOf(volume));
      result = true;
    }

    if (const tinyxml2::XMLElement* global = storage->FirstChildElement("Global")) {
      config.sambaCustomGlobals.clear();
      config.tgtCustomGlobals.clear();
      if (const tinyxml2::XMLElement* tgt = global->FirstChildElement("tgt")) {
        ReadCustomSettings(tgt, config.tgtCustomGlobals);
        updateGlobalPending = true;
      }
      if (const tinyxml2::XMLElement* samba = global->FirstChildElement("Samba")) {
        ReadCustomSettings(samba, config.sambaCustomGlobals);
        updateGlobalPending = true;
      }
    }
  }
  return result;
}

}  // namespace nk
