// The one storage manager of the module and what the exported entry points
// ask of it.
#include "manager/module_runtime.h"

#include <memory>

#include "manager/storage_manager.h"

namespace nk {
namespace {

// Built when the library is loaded, destroyed when it is unloaded.
std::unique_ptr<StorageManager> gManager(new StorageManager);

}  // namespace

StorageManager& TheStorageManager() {
  return *gManager;
}

void ResetModuleForTests() {
  gManager.reset(new StorageManager);
}

bool BeginModuleSession() {
  return gManager->BeginSession();
}

void RunModule() {
  gManager->Run();
}

void StopModule() {
  gManager->Stop();
}

void DeliverHostMessage(const char* bytes, int32_t length) {
  gManager->HandleMessage(bytes, length);
}

std::string ModuleTgtadmVersion() {
  return gManager->PublishedTgtadmVersion();
}

}  // namespace nk
