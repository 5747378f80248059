#include "hostcheck/callback_offset.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace nk {
namespace hostcheck {
namespace {

HostCallback At(const void* hostArgs, size_t offset) {
  HostCallback callback = nullptr;
  std::memcpy(&callback, static_cast<const unsigned char*>(hostArgs) + offset, sizeof callback);
  return callback;
}

const void* Address(HostCallback callback) {
  const void* address = nullptr;
  std::memcpy(&address, &callback, sizeof address);
  return address;
}

}  // namespace

size_t OtherAbiCallbackOffset() {
  // Only on x86_64 does the i386 offset lie inside the host's record; an i386
  // host's record ends where the x86_64 callback would begin.
  return sizeof(void*) == 8 ? 12 : offsetof(HostLoadArgs, callback);
}

CallbackPlace FindCallback(const void* hostArgs, const std::function<bool(const void*)>& isCode) {
  CallbackPlace place;
  place.offset = offsetof(HostLoadArgs, callback);
  place.callback = At(hostArgs, place.offset);
  size_t other = OtherAbiCallbackOffset();
  if (other == place.offset || isCode(Address(place.callback))) return place;
  HostCallback elsewhere = At(hostArgs, other);
  if (elsewhere != nullptr && isCode(Address(elsewhere))) {
    place.callback = elsewhere;
    place.offset = other;
    place.misplaced = true;
  }
  return place;
}

bool InLoadedObject(const void* address) {
  Dl_info info;
  return address != nullptr && dladdr(address, &info) != 0;
}

}  // namespace hostcheck
}  // namespace nk
