// A broken host for the host check's tests: loaded by nkhost in place of a
// module, it loads the module named by NKSHIM_MODULE and passes every call
// and every callback through, with the one fault named by NKSHIM_FAULT:
//
//   exit-code-as-status     the end message carries the exit code, not the
//                           raw wait status
//   size-without-header     output messages count only their payload
//   swapped-streams         standard output as type 2, error output as 1
//   carriage-returns-dropped  the output loses its carriage returns
//   unconfirmed-kill        a program ended by a signal is never reported
//   start-failure-as-exit   a program that cannot start is reported as
//                           started, then as ended with exit code 127
//   answer-inside-callback  the start is acknowledged inside the callback
//                           that carried the request
//   threshold-at-offset-4   the log-level answer goes into the result's
//                           version instead of its value
//   callback-at-offset-12   Load gets the callback at offset 12 (word 3, the
//                           i386 place) on x86_64 as well
#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "host/host_interface.h"

namespace {

void* gModule = nullptr;
int32_t (*gLoad)(void*, void*) = nullptr;
ModuleEntry gEntries[7] = {};  // Unload, Open, Close, Read, Write, Seek, IOCTL
enum { kUnload, kOpen, kClose, kRead, kWrite, kSeek, kIoctl };
HostCallback gHost = nullptr;
std::string gFault;
std::mutex gMutex;
std::set<uint32_t> gStartedInside;  // ids whose start the shim acknowledged

bool Fault(const char* name) {
  return gFault == name;
}

int32_t Deliver(const std::string& message) {
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  request.code = NK_IOCTL_CHANNEL_DATA;
  request.length = static_cast<int32_t>(message.size());
  request.data = message.data();
  ReplyBlock reply = {};
  gEntries[kIoctl](&request, &reply);
  return reply.word[3];
}

std::string Message(uint32_t id, uint32_t type, int32_t value, const std::string& payload) {
  ChannelHeader header;
  header.size = static_cast<uint32_t>(sizeof header + payload.size());
  header.id = id;
  header.type = type;
  header.value = value;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + payload;
}

int32_t Callback(const HostRequest* request, HostResult* result) {
  bool execute = request->kind == NK_KIND_CHANNEL && Fault("answer-inside-callback");
  ChannelHeader header = {};
  if (execute) {
    std::memcpy(&header, request->data, sizeof header);
    std::lock_guard<std::mutex> lock(gMutex);
    gStartedInside.insert(header.id);
  }
  int32_t status = gHost(request, result);
  if (execute && status == 0) Deliver(Message(header.id, NK_MSG_STARTED, 0, ""));
  if (request->kind == NK_KIND_LOG && request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY &&
      Fault("threshold-at-offset-4")) {
    result->version = static_cast<uint32_t>(result->value);
    result->value = 0;
  }
  return status;
}

// One message of the host on its way to the module; false drops it.
bool Spoil(std::string& message) {
  ChannelHeader header;
  std::memcpy(&header, message.data(), sizeof header);
  std::string payload = message.substr(sizeof header);
  bool output = header.type == NK_MSG_STDOUT || header.type == NK_MSG_STDERR;
  if (header.type == NK_MSG_ENDED && Fault("exit-code-as-status") && WIFEXITED(header.value)) {
    header.value = WEXITSTATUS(header.value);
  } else if (header.type == NK_MSG_ENDED && Fault("unconfirmed-kill") &&
             WIFSIGNALED(header.value)) {
    return false;
  } else if (output && Fault("swapped-streams")) {
    header.type = header.type == NK_MSG_STDOUT ? NK_MSG_STDERR : NK_MSG_STDOUT;
  } else if (output && Fault("carriage-returns-dropped")) {
    payload.erase(std::remove(payload.begin(), payload.end(), '\r'), payload.end());
    header.size = static_cast<uint32_t>(sizeof header + payload.size());
  } else if (output && Fault("size-without-header")) {
    header.size = static_cast<uint32_t>(payload.size());
  } else if (header.type == NK_MSG_STARTED && Fault("answer-inside-callback")) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gStartedInside.count(header.id) != 0) return false;
  } else if (header.type == NK_MSG_START_FAILED && Fault("start-failure-as-exit")) {
    Deliver(Message(header.id, NK_MSG_STARTED, 0, ""));
    header.type = NK_MSG_ENDED;
    header.value = 127 << 8;
  }
  message.assign(reinterpret_cast<const char*>(&header), sizeof header);
  message += payload;
  return true;
}

bool LoadModule() {
  const char* path = std::getenv("NKSHIM_MODULE");
  const char* fault = std::getenv("NKSHIM_FAULT");
  gFault = fault != nullptr ? fault : "";
  if (path == nullptr || (gModule = dlopen(path, RTLD_NOW | RTLD_LOCAL)) == nullptr) return false;
  gLoad = reinterpret_cast<int32_t (*)(void*, void*)>(dlsym(gModule, "Load"));
  const char* names[] = {"Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
  for (int i = 0; i < 7; ++i) {
    gEntries[i] = reinterpret_cast<ModuleEntry>(dlsym(gModule, names[i]));
    if (gEntries[i] == nullptr) return false;
  }
  return gLoad != nullptr;
}

}  // namespace

extern "C" {

NK_EXPORT int32_t Load(void* hostArgs, void* descriptor) {
  if (!LoadModule()) return 0;
  HostLoadArgs args = *static_cast<HostLoadArgs*>(hostArgs);
  gHost = args.callback;
  args.callback = &Callback;
  if (Fault("callback-at-offset-12")) {
    unsigned char packed[sizeof args] = {};
    HostCallback callback = &Callback;
    std::memcpy(packed + 12, &callback, sizeof callback);
    return gLoad(packed, descriptor);
  }
  return gLoad(&args, descriptor);
}

NK_EXPORT int32_t Unload(void* request, void* reply) {
  int32_t result = gEntries[kUnload] ? gEntries[kUnload](request, reply) : 0;
  if (gModule != nullptr) dlclose(gModule);
  gModule = nullptr;
  return result;
}

NK_EXPORT int32_t Open(void* request, void* reply) {
  return gEntries[kOpen] ? gEntries[kOpen](request, reply) : 0;
}

NK_EXPORT int32_t Close(void* request, void* reply) {
  return gEntries[kClose] ? gEntries[kClose](request, reply) : 0;
}

NK_EXPORT int32_t Read(void* request, void* reply) {
  return gEntries[kRead] ? gEntries[kRead](request, reply) : 0;
}

NK_EXPORT int32_t Write(void* request, void* reply) {
  return gEntries[kWrite] ? gEntries[kWrite](request, reply) : 0;
}

NK_EXPORT int32_t Seek(void* request, void* reply) {
  return gEntries[kSeek] ? gEntries[kSeek](request, reply) : 0;
}

NK_EXPORT int32_t IOCTL(void* request, void* reply) {
  if (gEntries[kIoctl] == nullptr) return 0;
  const IoctlRequest* call = static_cast<const IoctlRequest*>(request);
  if (call == nullptr || call->code != NK_IOCTL_CHANNEL_DATA || call->data == nullptr ||
      call->length < static_cast<int32_t>(sizeof(ChannelHeader))) {
    return gEntries[kIoctl](request, reply);
  }
  std::string message(static_cast<const char*>(call->data), static_cast<size_t>(call->length));
  if (!Spoil(message)) {
    static_cast<ReplyBlock*>(reply)->word[3] = 0;
    return 0;
  }
  IoctlRequest spoilt = *call;
  spoilt.data = message.data();
  spoilt.length = static_cast<int32_t>(message.size());
  return gEntries[kIoctl](&spoilt, reply);
}

}  // extern "C"
