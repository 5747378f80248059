// The copy of the storage model that the host's threads read: the worker
// replaces it after each step it completes, under a lock held only for the
// copy.
#include <mutex>
#include <utility>

#include "manager/status_model.h"
#include "manager/storage_manager.h"

namespace nk {

StatusModel StorageManager::CaptureModel() const {
  StatusModel model;
  // A disk the system uses is not listed, as the root disk is not.
  for (const auto& item : disks) {
    if (!IsSystemDisk(item.first)) model.disks.insert(item);
  }
  model.health = health_.Summaries();
  model.tgtSettings = config.tgtCurrentSettings;
  for (const IniSection& section : config.sambaSections) {
    if (section.name == "global") model.sambaGlobals.push_back(section);
  }
  model.nfsAvailable = config.IsNfsAvailable();
  model.tgtadmVersion = config.tgtadmVersion;
  model.configRead = configRead_;
  model.session = session_.load();
  return model;
}

void StorageManager::PublishModel() {
  StatusModel model = CaptureModel();
  std::lock_guard<std::mutex> lock(modelMutex);
  model.generation = published_.generation + 1;
  // The old copy is released after the lock.
  std::swap(published_, model);
}

StatusModel StorageManager::PublishedModel() {
  std::lock_guard<std::mutex> lock(modelMutex);
  return published_;
}

std::string StorageManager::PublishedTgtadmVersion() {
  std::lock_guard<std::mutex> lock(modelMutex);
  return published_.tgtadmVersion;
}

}  // namespace nk
