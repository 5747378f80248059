// What the exported entry points ask of the storage manager.
#ifndef NK_MANAGER_MODULE_RUNTIME_H
#define NK_MANAGER_MODULE_RUNTIME_H

#include <cstdint>
#include <string>

namespace nk {

// Open: a new session begins, unless the worker of the last one still runs.
// True when it began (the process channel may then accept programs again).
bool BeginModuleSession();
// Control code 1: start-up and worker loop; returns after StopModule.
void RunModule();
// Close: stops the worker loop and waits until it has left.
void StopModule();
// Control code 2: one XML request of the host (bytes and their length).
void DeliverHostMessage(const char* bytes, int32_t length);
// The tgtadm version text reported in the module-information document, as
// the worker last read it (never waits for the worker).
std::string ModuleTgtadmVersion();

class StorageManager;
// The module's storage manager.
StorageManager& TheStorageManager();
// Tests only: replaces the storage manager by a fresh one (the worker must not
// be running).
void ResetModuleForTests();

}  // namespace nk

#endif
