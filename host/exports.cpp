// The eight entry points the host drives the module through.
#include <cstdlib>
#include <cstring>

#include <tinyxml2.h>

#include "host/host_interface.h"
#include "host/host_link.h"
#include "host/module_info.h"
#include "ipc/channel.h"
#include "manager/module_runtime.h"

namespace {

// A null reply block is allowed and skipped. The index is not checked, so callers keep word within
// 0 to 7, the size of ReplyBlock.
void SetReply(void* reply, int word, int32_t value) {
  if (reply == nullptr) return;
  static_cast<ReplyBlock*>(reply)->word[word] = value;
}

// Copying with memcpy lets the descriptor start at any address, with no alignment needed.
void WriteWord(unsigned char* bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

// Channel messages travel as channel-data requests. The buffer is the
// module's: it is released here once the host has seen it.
bool SendChannelData(void* buffer, size_t size) {
  // The buffer is released with free whether or not the host took the message, so it must come
  // from malloc and the caller must not touch it after either result.
  HostRequest request = nk::MakeHostRequest(NK_KIND_CHANNEL, NK_SUBKIND_CHANNEL_DATA);
  request.length = static_cast<uint32_t>(size);
  request.data = buffer;
  // Both start at -1, so an answer the callback never filled in counts as a refusal.
  int32_t status = -1;
  int32_t value = -1;
  bool called = nk::CallHost(request, &status, &value);
  std::free(buffer);
  return called && status == 0 && value == 0;
}

}  // namespace

extern "C" {

// Bytes 0 to 7, 44 to 51 and 58 to 63 of the descriptor keep the host's values. Either argument
// may be null; the channel sender is registered regardless.
int32_t Load(void* hostArgs, void* descriptor) {
  if (hostArgs != nullptr) {
    nk::SetHostCallback(static_cast<HostLoadArgs*>(hostArgs)->callback);
  }
  if (descriptor != nullptr) {
    unsigned char* bytes = static_cast<unsigned char*>(descriptor);
    WriteWord(bytes, NK_DESCRIPTOR_MODULE_ID, nk::kModuleId);
    WriteWord(bytes, 12, 0);
    WriteWord(bytes, 16, 0);
    WriteWord(bytes, NK_DESCRIPTOR_CAPABILITIES, 0x3000010u);
    WriteWord(bytes, 24, 0);
    WriteWord(bytes, 28, 0);
    WriteWord(bytes, 32, 0);
    WriteWord(bytes, NK_DESCRIPTOR_DOCUMENT_TYPE, 0x1000010u);
    WriteWord(bytes, 40, 0);
    bytes[NK_DESCRIPTOR_ENABLED] = 1;
    std::memset(bytes + 53, 0, 5);
  }
  nk::ipc::CChannel::Instance().RegisterSender(nk::kModuleId, SendChannelData);
  return 0;
}

int32_t Unload(void*, void* reply) {
  SetReply(reply, 2, 0);
  return 0;
}

int32_t Open(void*, void* reply) {
  // Open begins a session: after a Close the channel takes programs again.
  if (nk::BeginModuleSession()) nk::ipc::CChannel::Instance().Reopen();
  tinyxml2::XMLDocument document;
  nk::BuildModuleInformation(document, nk::ModuleTgtadmVersion());
  nk::SendDocument(document, NK_KIND_DOCUMENT);
  SetReply(reply, 2, 0);
  SetReply(reply, 3, 0);
  return 0;
}

int32_t Close(void*, void* reply) {
  // The channel is shut down before the module stops. A later Open reopens it only if
  // BeginModuleSession returns true.
  nk::ipc::CChannel::Instance().Shutdown(true);
  nk::StopModule();
  SetReply(reply, 2, 0);
  return 0;
}

// Refusal is reported in word 4 of the reply, while the return value stays 0; Seek uses word 2
// instead.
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

// The outcome goes to word 3 and the return value is 0 in every case. Only refused channel data
// gives -1: a null request, an unknown code or an empty XML request still answers 0.
int32_t IOCTL(void* request, void* reply) {
  int32_t result = 0;
  if (request != nullptr) {
    const IoctlRequest* call = static_cast<const IoctlRequest*>(request);
    switch (call->code) {
      case NK_IOCTL_START:
        nk::RunModule();
        break;
      case NK_IOCTL_XML_REQUEST:
        if (call->data != nullptr && call->length > 0) {
          nk::DeliverHostMessage(static_cast<const char*>(call->data), call->length);
        }
        break;
      case NK_IOCTL_CHANNEL_DATA:
        result = nk::ipc::CChannel::Instance().HandleInbound(call->data, call->length) ? 0 : -1;
        break;
      default:
        break;
    }
  }
  SetReply(reply, 3, result);
  return 0;
}

}  // extern "C"
