/*
 * Loads the module with dlopen, looks up its entry points and wraps each call in zeroed request
 * and reply blocks. Open must succeed before the calling methods are used, since they go through
 * pointers that are null until then. Release unloads the library and clears those pointers.
 */
#include "nkhost/module_library.h"

#include <dlfcn.h>

#include <cstring>

namespace nk {
namespace nkhost {
namespace {

template <typename Entry>
bool Resolve(void* handle, const char* name, Entry& entry, std::string& error) {
  // Clears any earlier loader error, so that a later dlerror does not report a stale one.
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("the module has no entry point '") + name + "'";
    return false;
  }
  entry = reinterpret_cast<Entry>(symbol);
  return true;
}

// The calls without a control code get a zeroed request block.
void CallPlain(ModuleEntry entry) {
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  entry(&request, &reply);
}

}  // namespace

CModuleLibrary::~CModuleLibrary() {
  Release();
}

bool CModuleLibrary::Open(const std::string& path, std::string& error) {
  Release();
  // RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_LOCAL keeps
  // the module's symbols out of later lookups by other libraries.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error =
        "cannot load the module " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return false;
  }
  ModuleEntries entries;
  std::string missing;
  // The chain stops at the first missing name, which is the one the message reports. Members are
  // set only after all have resolved, so a failure leaves the object closed.
  bool ok = Resolve(handle, "Load", entries.load, missing) &&
            Resolve(handle, "Unload", entries.unload, missing) &&
            Resolve(handle, "Open", entries.open, missing) &&
            Resolve(handle, "Close", entries.close, missing) &&
            Resolve(handle, "Read", entries.read, missing) &&
            Resolve(handle, "Write", entries.write, missing) &&
            Resolve(handle, "Seek", entries.seek, missing) &&
            Resolve(handle, "IOCTL", entries.ioctl, missing);
  if (!ok) {
    error = "cannot use the module " + path + ": " + missing;
    dlclose(handle);
    return false;
  }
  handle_ = handle;
  entries_ = entries;
  return true;
}

void CModuleLibrary::Load(HostCallback callback, unsigned char (&descriptor)[NK_DESCRIPTOR_SIZE]) {
  HostLoadArgs arguments;
  std::memset(&arguments, 0, sizeof arguments);
  arguments.callback = callback;
  std::memset(descriptor, 0, NK_DESCRIPTOR_SIZE);
  entries_.load(&arguments, descriptor);
}

void CModuleLibrary::OpenModule() {
  CallPlain(entries_.open);
}

void CModuleLibrary::Close() {
  CallPlain(entries_.close);
}

void CModuleLibrary::Unload() {
  CallPlain(entries_.unload);
}

int32_t CModuleLibrary::Ioctl(int32_t code, const void* data, uint32_t length) {
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  request.code = code;
  request.length = static_cast<int32_t>(length);
  request.data = data;
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  entries_.ioctl(&request, &reply);
  // The reply was zeroed before the call, so the result is 0 when the module writes nothing there.
  return reply.word[3];
}

void CModuleLibrary::Release() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  // The old pointers would lead into unmapped code. Clearing both members also makes a second
  // Release harmless.
  entries_ = ModuleEntries();
}

}  // namespace nkhost
}  // namespace nk
