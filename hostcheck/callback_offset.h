// Where the host put its callback in the first argument of Load. On x86_64
// HostLoadArgs.callback is at offset 16; a host laid out for i386 (or after
// "word 3") puts it at offset 12, where the check can still find it and so
// report the fault instead of calling a pointer made of two halves.
#ifndef NK_HOSTCHECK_CALLBACK_OFFSET_H
#define NK_HOSTCHECK_CALLBACK_OFFSET_H

#include <cstddef>
#include <functional>

#include "host/host_interface.h"

namespace nk {
namespace hostcheck {

struct CallbackPlace {
  HostCallback callback = nullptr;
  size_t offset = 0;       // where it was found
  bool misplaced = false;  // not at offsetof(HostLoadArgs, callback)
};

// The offset where a host laid out for the other ABI puts the callback, or
// offsetof(HostLoadArgs, callback) where no other layout can be told apart.
size_t OtherAbiCallbackOffset();

// The callback of hostArgs (not null). isCode tells whether an address lies in
// the code of a loaded object. The pointer at the ABI's offset is taken unless
// it lies in no loaded object while the one at the other ABI's offset does.
CallbackPlace FindCallback(const void* hostArgs, const std::function<bool(const void*)>& isCode);

// isCode for FindCallback: dladdr knows the address.
bool InLoadedObject(const void* address);

}  // namespace hostcheck
}  // namespace nk

#endif
