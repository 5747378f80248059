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
#include "operations/status_reporter.h"

namespace nk {
namespace {

using VolumeKey = std::pair<int32_t, int32_t>;  // slot, volume number

bool IntAttribute(const tinyxml2::XMLElement* element, const char* name, int32_t& value) {
  int number = 0;
  // A missing attribute and one that is not a number are treated alike, and value is left
  // untouched.
  if (element->QueryIntAttribute(name, &number) != tinyxml2::XML_SUCCESS) return false;
  value = number;
  return true;
}

// The "NetworkStorage" element of a configuration message for this module
// that the preview looks at (the first one), or null.
const StorageRequest* ConfigurationOf(const HostMessage& message) {
  if (message.delta != 1 || message.storage.empty() || !message.storage.front().ours) {
    return nullptr;
  }
  return &message.storage.front();
}

// The in-progress value the host sees for a requested change of type.
int32_t PreviewCode(int32_t current, int32_t requested) {
  // The current type is tested first, because leaving a type has its own code: Samba to iSCSI
  // gives -8, while an unpublished volume going to iSCSI gives -13. Keeping the same type gives 0.
  if (current == kVolumeNone) {
    if (requested == kVolumeIscsi) return -13;
    if (requested == kVolumeSamba) return -7;
    return 0;
  }
  if (current == kVolumeSamba) return requested == kVolumeSamba ? 0 : -8;
  if (current == kVolumeIscsi) return requested == kVolumeIscsi ? 0 : -14;
  return 0;
}

// Clears the repartitioning flag however the repartition ends.
class RepartitionFlag {
 public:
  // Keeps a reference, so the atomic must outlive this object. Construct it only after the flag
  // has been claimed, because the destructor clears it unconditionally.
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
  const HostMessage message = ReadHostMessage(text);
  if (!message.parsed) {
    Log(kLogFailure, "Request dropped: it is no XML document (%d bytes)", length);
    return;
  }

  const StorageRequest* storage = ConfigurationOf(message);
  if (storage == nullptr) {
    EnqueueMessage(text);
    return;
  }
  if (repartitioning.load()) {
    Log(kLogFailure,
        "Request dropped: a repartition is running; nothing of it is done, send it again once "
        "the repartition has ended");
    return;
  }

  std::map<VolumeKey, int32_t> requestedTypes;
  std::map<VolumeKey, std::string> requestedAddresses;
  for (const VolumeRequest& volume : storage->volumes) {
    requestedTypes[VolumeKey(volume.slot, volume.volume)] = volume.type;
    if (volume.address) requestedAddresses[VolumeKey(volume.slot, volume.volume)] = *volume.address;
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

  EnqueueMessage(text);
}

bool StorageManager::ProcessMessage(const std::string& text) {
  const HostMessage message = ReadHostMessage(text);
  if (!message.delta) {
    Log(kLogFailure, "Request dropped: %s",
        !message.parsed   ? "it is no XML document"
        : message.hasRoot ? "its \"Zorv\" element has no number \"Delta\""
                          : "it has no \"Zorv\" element");
    return false;
  }

  if (*message.delta == 0) {
    if (!message.hasServers) {
      Log(kLogFailure, "Request dropped: \"Delta\" 0 without \"Servers\" asks for nothing");
      return false;
    }
    tinyxml2::XMLDocument serial;
    if (serial.LoadFile(kSerialFileName) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* top = serial.RootElement();
    const tinyxml2::XMLElement* number = top ? top->FirstChildElement("SerialNumber") : nullptr;
    const char* value = number ? number->Attribute("value") : nullptr;
    if (value != nullptr) config.SetSerialNumber(value);
    return false;
  }
  if (*message.delta != 1) {
    Log(kLogFailure, "Request dropped: \"Delta\" %d is neither 0 nor 1", *message.delta);
    return false;
  }

  bool result = false;
  for (const StorageRequest& storage : message.storage) {
    if (!storage.ours) {
      Log(kLogFailure,
          "Request part skipped: its \"NetworkStorage\" ID '%s' is not this "
          "module's (%u)",
          storage.id.c_str(), static_cast<unsigned>(kModuleId));
      continue;
    }

    for (const DiskRequest& disk : storage.disks) {
      if (repartitioning.exchange(true)) continue;
      RepartitionFlag flag(repartitioning);
      RetryWithdrawal(disk.slot);
      RepartitionDisk(disk.slot, disk.count);
    }

    for (const VolumeRequest& volume : storage.volumes) {
      RetryWithdrawal(volume.slot);
      // Every volume of a known disk gets a final status: the answer to the
      // request announced the work as in progress.
      auto disk = disks.find(volume.slot);
      const bool known = disk != disks.end() && !IsSystemDisk(volume.slot);
      int32_t current = kVolumeNone;
      if (known) {
        auto entry = disk->second.volumes.find(volume.volume);
        if (entry != disk->second.volumes.end()) current = entry->second.type;
      }
      CFinalReports finals;
      bool done =
          ConfigureVolume(volume.volume, volume.slot, volume.type,
                          volume.address ? volume.address->c_str() : nullptr, volume.oplocks);
      if (known && !finals.Sent(volume.slot, volume.volume)) {
        Disk reported;
        reported.slot = volume.slot;
        SendStatus(reported, FinalStatusOf(volume.type, current, done), true, volume.volume);
      }
      result = true;
    }

    if (storage.global) {
      config.sambaCustomGlobals.clear();
      config.tgtCustomGlobals.clear();
      if (storage.global->hasTgt) {
        config.tgtCustomGlobals = storage.global->tgt;
        updateGlobalPending = true;
      }
      if (storage.global->hasSamba) {
        config.sambaCustomGlobals = storage.global->samba;
        updateGlobalPending = true;
      }
    }
  }
  return result;
}

}  // namespace nk
