// The module as a loaded library: dlopen, its eight entry points, and the
// calls the host makes with their request and reply blocks.
#ifndef NKHOST_MODULE_LIBRARY_H
#define NKHOST_MODULE_LIBRARY_H

#include <cstdint>
#include <string>

#include "host/host_interface.h"

namespace nk {
namespace nkhost {

struct ModuleEntries {
  int32_t (*load)(void*, void*) = nullptr;
  ModuleEntry unload = nullptr;
  ModuleEntry open = nullptr;
  ModuleEntry close = nullptr;
  ModuleEntry read = nullptr;
  ModuleEntry write = nullptr;
  ModuleEntry seek = nullptr;
  ModuleEntry ioctl = nullptr;
};

class CModuleLibrary {
 public:
  CModuleLibrary() = default;
  ~CModuleLibrary();
  CModuleLibrary(const CModuleLibrary&) = delete;
  CModuleLibrary& operator=(const CModuleLibrary&) = delete;

  // Loads the library and resolves every entry point. False with a message
  // when the file does not load or an entry point is missing.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return handle_ != nullptr; }

  // Load with the host's callback in HostLoadArgs.callback; the plug-in
  // descriptor the module filled is returned in descriptor.
  void Load(HostCallback callback, unsigned char (&descriptor)[NK_DESCRIPTOR_SIZE]);
  void OpenModule();
  void Close();
  void Unload();
  // IOCTL with a control code and data; returns the reply's word[3].
  int32_t Ioctl(int32_t code, const void* data, uint32_t length);

  // Releases the library (dlclose). Nothing of the module may run any more.
  void Release();

 private:
  void* handle_ = nullptr;
  ModuleEntries entries_;
};

}  // namespace nkhost
}  // namespace nk

#endif
