// networkstorage.xml: what start-up takes back from it, and how it is written
// so that a crash or a power cut never leaves it empty or half written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <tinyxml2.h>

#include "host/host_interface.h"
#include "host/host_link.h"
#include "host/log.h"
#include "manager/storage_manager.h"

namespace nk {
namespace {

bool IsOne(const tinyxml2::XMLElement* element, const char* name) {
  int value = 0;
  return element->QueryIntAttribute(name, &value) == tinyxml2::XML_SUCCESS && value == 1;
}

// Adds every "Set" child of parent with both a name and a value; the first
// entry of a name stays.
void ReadSettings(const tinyxml2::XMLElement* parent, StringMap& settings) {
  if (parent == nullptr) return;
  for (const tinyxml2::XMLElement* set = parent->FirstChildElement("Set"); set != nullptr;
       set = set->NextSiblingElement("Set")) {
    const char* name = set->Attribute("Name");
    const char* value = set->Attribute("Value");
    if (name == nullptr || value == nullptr) continue;
    settings.emplace(name, value);
  }
}

// The directory that holds path ("." for a bare file name).
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the directory entries of a rename durable.
void SyncDirectory(const std::string& path) {
  int fd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Removes a file; a file that is not there counts as removed.
bool RemoveIfPresent(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Writes the whole text into a new file and flushes it to the disk. Returns
// the error text, empty on success.
std::string WriteDurably(const std::string& path, const char* text, size_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "create error " + std::to_string(errno);
  std::string error;
  ssize_t written = ::write(fd, text, length);
  size_t count = 0;
  if (written < 0) {
    error = "write error " + std::to_string(errno);
  } else {
    count = static_cast<size_t>(written);
    if (::fsync(fd) != 0) error = "write error " + std::to_string(errno);
  }
  if (::close(fd) != 0 && error.empty()) error = "close error " + std::to_string(errno);
  if (error.empty() && count != length) {
    error = "only wrote " + std::to_string(count) + " of " + std::to_string(length) + " bytes";
  }
  return error;
}

}  // namespace

void StorageManager::LoadConfig() {
  tinyxml2::XMLDocument document;
  if (!LoadXmlWithBackup(document, kConfigFileName)) {
    // A working directory the module has never written to holds neither the
    // file nor its backup: nothing is wrong then.
    const std::string backup = std::string(kConfigFileName) + ".bak";
    if (access(kConfigFileName, F_OK) != 0 && errno == ENOENT &&
        access(backup.c_str(), F_OK) != 0 && errno == ENOENT) {
      Log(kLogProgress, "No config file '%s' yet: starting with the defaults", kConfigFileName);
    } else {
      Log(kLogSerious, "Error loading config file '%s'", kConfigFileName);
    }
    return;
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr) return;
  const tinyxml2::XMLElement* storage = root->FirstChildElement("NetworkStorage");
  if (storage == nullptr) return;
  if (IsOne(storage, "RestoreDefault")) {
    restoreDefaultsPending = true;
    return;
  }
  if (!IsOne(storage, "UpdateGlobal")) return;
  updateGlobalPending = true;
  const tinyxml2::XMLElement* global = storage->FirstChildElement("Global");
  if (global == nullptr) return;
  ReadSettings(global->FirstChildElement("tgt"), config.tgtCustomGlobals);
  ReadSettings(global->FirstChildElement("Samba"), config.sambaCustomGlobals);
}

void StorageManager::SaveConfig(const tinyxml2::XMLDocument& document) {
  SendDocument(document, NK_KIND_DOCUMENT);
  SaveStatusFile(document, nullptr);
}

void StorageManager::SaveStatusFile(const tinyxml2::XMLDocument& document,
                                    const StatusModel* model) {
  uint64_t generation = 0;
  if (model == nullptr) {
    // The worker saves its live model, which its next publication shows.
    std::lock_guard<std::mutex> lock(modelMutex);
    generation = published_.generation + 1;
  } else {
    // Before the file is read, a save would wipe what an installer or an
    // administrator prepared in it.
    if (!model->configRead) return;
    generation = model->generation;
  }
  std::lock_guard<std::mutex> lock(saveMutex);
  // A model of a session that a Close ended (an answer whose host thread
  // was held until after the next Open) is no status of this session: the
  // file may hold what was prepared for it since.
  if (model != nullptr && model->session != session_.load()) return;
  if (generation < savedGeneration_) return;
  savedGeneration_ = generation;
  SaveStatusWithoutPasswords(document);
}

void SaveStatusWithoutPasswords(const tinyxml2::XMLDocument& document) {
  tinyxml2::XMLDocument copy;
  document.DeepCopy(&copy);
  if (tinyxml2::XMLElement* root = copy.RootElement()) {
    for (tinyxml2::XMLElement* storage = root->FirstChildElement("NetworkStorage");
         storage != nullptr; storage = storage->NextSiblingElement("NetworkStorage")) {
      for (tinyxml2::XMLElement* volume = storage->FirstChildElement("Volume"); volume != nullptr;
           volume = volume->NextSiblingElement("Volume")) {
        volume->DeleteAttribute("Password");
      }
    }
  }
  StorageManager::SaveXmlSafely(copy, kConfigFileName);
}

bool StorageManager::SaveXmlSafely(const tinyxml2::XMLDocument& document, const std::string& path,
                                   std::string* error) {
  tinyxml2::XMLPrinter printer;  // four blanks per level, a line each
  document.Print(&printer);
  const size_t length = static_cast<size_t>(printer.CStrSize() - 1);
  const std::string pending = path + ".pending";
  const std::string backup = path + ".bak";

  std::string failure = WriteDurably(pending, printer.CStr(), length);
  if (!failure.empty()) {
    ::unlink(pending.c_str());
    if (error != nullptr) *error = failure;
    return false;
  }

  // Keep the old content under the backup name while the new file takes its
  // place. A hard link leaves path in place all along, so that the rename
  // below replaces it in one step; where links are not possible the old file
  // is moved aside instead.
  bool linked = false;
  bool moved = false;
  bool swapped = RemoveIfPresent(backup);
  if (swapped) {
    if (::link(path.c_str(), backup.c_str()) == 0) {
      linked = true;
    } else if (errno != ENOENT) {
      if (::rename(path.c_str(), backup.c_str()) == 0) {
        moved = true;
      } else if (errno != ENOENT) {
        swapped = false;
      }
    }
  }
  if (swapped) {
    if (::rename(pending.c_str(), path.c_str()) == 0) {
      SyncDirectory(path);
      ::unlink(backup.c_str());
      return true;
    }
    ::unlink(pending.c_str());
    if (moved) ::rename(backup.c_str(), path.c_str());
    if (linked) ::unlink(backup.c_str());
  } else {
    ::unlink(pending.c_str());
  }
  if (error != nullptr) *error = "xml file swap failed";
  return false;
}

bool StorageManager::LoadXmlWithBackup(tinyxml2::XMLDocument& document, const std::string& path) {
  const std::string backup = path + ".bak";
  if (document.LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS) {
    std::remove(backup.c_str());
    return true;
  }
  document.Clear();
  if (document.LoadFile(backup.c_str()) == tinyxml2::XML_SUCCESS) {
    std::remove(path.c_str());
    std::rename(backup.c_str(), path.c_str());
    return true;
  }
  document.Clear();
  return false;
}

}  // namespace nk
