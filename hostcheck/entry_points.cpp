// The eight entry points of the host check. A host loads it as it loads the
// storage module; IOCTL code 1 runs the checks and reports them, then waits
// for Close like the module's worker. Requests (code 2) are answered with a
// full status without disks, channel data (code 4) goes to the module's
// channel through the recorder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "host/host_interface.h"
#include "host/host_link.h"
#include "host/log.h"
#include "host/module_info.h"
#include "hostcheck/callback_offset.h"
#include "hostcheck/host_check.h"
#include "module_version.h"

namespace {

using nk::hostcheck::CHostChannel;
using nk::hostcheck::CProgramRunner;

CHostChannel gChannel;
CProgramRunner gRunner;
nk::hostcheck::LifecycleFacts gFacts;
std::atomic<bool> gClosing{false};

std::mutex gMutex;
std::condition_variable gChanged;
bool gLoaded = false;
bool gStarted = false;   // IOCTL code 1 came
bool gRunning = false;   // inside IOCTL code 1
bool gReported = false;  // the checks are done and reported
bool gClosed = false;

void SetReply(void* reply, int word, int32_t value) {
  if (reply == nullptr) return;
  static_cast<ReplyBlock*>(reply)->word[word] = value;
}

void WriteWord(unsigned char* bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

// The descriptor as the storage module fills it.
void FillDescriptor(unsigned char* bytes) {
  const size_t zeroWords[] = {12, 16, 24, 28, 32, 40};
  WriteWord(bytes, NK_DESCRIPTOR_MODULE_ID, nk::kModuleId);
  for (size_t offset : zeroWords) WriteWord(bytes, offset, 0);
  WriteWord(bytes, NK_DESCRIPTOR_CAPABILITIES, 0x3000010u);
  WriteWord(bytes, NK_DESCRIPTOR_DOCUMENT_TYPE, 0x1000010u);
  bytes[NK_DESCRIPTOR_ENABLED] = 1;
  std::memset(bytes + 53, 0, 5);
}

// Ends every wait and every thread of the check. Runs once.
void ShutDown() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gClosed) return;
    gClosed = true;
  }
  gClosing.store(true);
  gChannel.Shutdown();
  gChanged.notify_all();
}

void RunChecks() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gClosed) return;
    gStarted = true;
    gRunning = true;
  }
  gChannel.Start(std::this_thread::get_id());
  nk::hostcheck::CHostCheck check(gChannel, gRunner, nk::hostcheck::SettingsFromEnvironment(),
                                  gClosing);
  check.Run(gFacts);
  std::unique_lock<std::mutex> lock(gMutex);
  gReported = true;
  gChanged.notify_all();
  gChanged.wait(lock, [] { return gClosed; });
  gRunning = false;
  gChanged.notify_all();
}

// The preview answer of the storage module to a request, here always the
// same: no disks. It comes once the checks are reported, so that a host
// that waits for it (nkhost status) sees the whole report first.
void AnswerRequest(int32_t length) {
  {
    std::unique_lock<std::mutex> lock(gMutex);
    gChanged.wait(lock, [] { return !gStarted || gReported || gClosed; });
  }
  tinyxml2::XMLDocument document;
  nk::hostcheck::BuildEmptyFullStatus(document);
  nk::SendDocument(document, NK_KIND_DOCUMENT);
  nk::Log(nk::kLogProgress, "host check: a request of %d bytes, answered with a full status",
          length);
}

}  // namespace

extern "C" {

int32_t Load(void* hostArgs, void* descriptor) {
  HostCallback callback = nullptr;
  if (hostArgs != nullptr) {
    nk::hostcheck::CallbackPlace place =
        nk::hostcheck::FindCallback(hostArgs, nk::hostcheck::InLoadedObject);
    callback = place.callback;
    gFacts.callbackOffset = place.offset;
    gFacts.callbackMisplaced = place.misplaced;
  }
  nk::SetHostCallback(callback);
  gFacts.loadArguments = callback != nullptr;
  gFacts.descriptor = descriptor != nullptr;
  if (descriptor != nullptr) FillDescriptor(static_cast<unsigned char*>(descriptor));
  gChannel.Register();
  std::lock_guard<std::mutex> lock(gMutex);
  gLoaded = true;
  return 0;
}

int32_t Unload(void*, void* reply) {
  // Close should have come first; without it the threads end here.
  ShutDown();
  gRunner.JoinAll();
  SetReply(reply, 2, 0);
  return 0;
}

int32_t Open(void*, void* reply) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gFacts.opened = gLoaded;
  }
  tinyxml2::XMLDocument document;
  nk::BuildModuleInformation(document, std::string());
  tinyxml2::XMLElement* module =
      document.FirstChildElement("Zorv")->FirstChildElement("Modules")->FirstChildElement("Module");
  tinyxml2::XMLElement* library = module->InsertNewChildElement("Library");
  library->SetAttribute("Name", "hostcheck");
  library->SetAttribute("Filename", "libnetworkstorage-hostcheck.so");
  library->SetAttribute("Version", NK_MODULE_VERSION);
  std::string text = nk::PrintCompact(document);
  HostRequest request = nk::MakeHostRequest(NK_KIND_DOCUMENT, NK_SUBKIND_XML_DOCUMENT);
  request.length = static_cast<uint32_t>(text.size());
  request.data = text.c_str();
  gFacts.moduleInformation = nk::hostcheck::CallGuarded(request, "the module information");
  SetReply(reply, 2, 0);
  SetReply(reply, 3, 0);
  return 0;
}

int32_t Close(void*, void* reply) {
  ShutDown();
  {
    std::unique_lock<std::mutex> lock(gMutex);
    gChanged.wait(lock, [] { return !gRunning; });
  }
  gRunner.JoinAll();
  SetReply(reply, 2, 0);
  return 0;
}

int32_t Read(void*, void* reply) {
  SetReply(reply, 4, -1);
  return 0;
}

int32_t Write(void* request, void* reply) {
  return Read(request, reply);
}

int32_t Seek(void*, void* reply) {
  SetReply(reply, 2, -1);
  return 0;
}

int32_t IOCTL(void* request, void* reply) {
  int32_t result = 0;
  if (request != nullptr) {
    const IoctlRequest* call = static_cast<const IoctlRequest*>(request);
    switch (call->code) {
      case NK_IOCTL_START:
        RunChecks();
        break;
      case NK_IOCTL_XML_REQUEST:
        if (call->data != nullptr && call->length > 0) AnswerRequest(call->length);
        break;
      case NK_IOCTL_CHANNEL_DATA:
        result = gChannel.Inbound(call->data, call->length);
        break;
      default:
        break;
    }
  }
  SetReply(reply, 3, result);
  return 0;
}

}  // extern "C"
