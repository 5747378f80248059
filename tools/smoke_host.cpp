// Loads the module as a host does, calls Load and Open, and prints the
// module-information document it receives.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_interface.h"

namespace {

// Runs a module through one load, open and close with a minimal host behind it. The callback
// handed to Load is the module's way back: it answers the log level query with 25, prints
// documents and operation statuses to stdout by their given length, and sends log lines to stderr.
// main exits with 1 if the library or one of its three entry points is missing.
int32_t Callback(const HostRequest* request, HostResult* result) {
  if (request->kind == NK_KIND_LOG && request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) {
    result->value = 25;
  } else if (request->kind == NK_KIND_DOCUMENT || request->kind == NK_KIND_OPERATION_STATUS) {
    std::string text(static_cast<const char*>(request->data), request->length);
    std::printf("document (kind %u): %s\n", request->kind, text.c_str());
  } else if (request->kind == NK_KIND_LOG) {
    std::fprintf(stderr, "log %d: %s\n", request->level, static_cast<const char*>(request->data));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "./libnetworkstorage.so";
  // RTLD_NOW resolves all undefined functions here, so a missing one fails with a message instead
  // of during a later call.
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  auto load = reinterpret_cast<int32_t (*)(void*, void*)>(dlsym(module, "Load"));
  auto open = reinterpret_cast<ModuleEntry>(dlsym(module, "Open"));
  auto close = reinterpret_cast<ModuleEntry>(dlsym(module, "Close"));
  if (load == nullptr || open == nullptr || close == nullptr) {
    std::fprintf(stderr, "%s lacks the module entry points\n", path);
    return 1;
  }
  HostLoadArgs args;
  std::memset(&args, 0, sizeof args);
  args.callback = &Callback;
  unsigned char descriptor[NK_DESCRIPTOR_SIZE] = {};
  ReplyBlock reply = {};
  load(&args, descriptor);
  open(nullptr, &reply);
  close(nullptr, &reply);
  dlclose(module);
  return 0;
}
