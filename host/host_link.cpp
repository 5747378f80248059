/*
 * Builds request records and passes them to the host through one process-wide callback. A document
 * is printed to compact text and handed over synchronously, so the text only has to live until the
 * call returns. SetHostCallback has to come first; until then CallHost returns false and documents
 * are dropped silently.
 */
#include "host/host_link.h"

#include <atomic>
#include <cstring>

#include <tinyxml2.h>

namespace nk {
namespace {

std::atomic<HostCallback> gCallback{nullptr};

}  // namespace

void SetHostCallback(HostCallback callback) {
  gCallback.store(callback);
}

HostCallback GetHostCallback() {
  return gCallback.load();
}

HostRequest MakeHostRequest(uint32_t kind, uint32_t subkind) {
  HostRequest request;
  std::memset(&request, 0, sizeof request);
  request.size = sizeof(HostRequest);
  request.version = 1;
  request.module = kModuleId;
  request.kind = kind;
  request.subkind = subkind;
  return request;
}

bool CallHost(const HostRequest& request, int32_t* status, int32_t* value) {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces it.
  HostCallback callback = gCallback.load();
  if (callback == nullptr) return false;
  HostResult result;
  result.size = sizeof(HostResult);
  result.version = 1;
  result.value = 0;
  int32_t answer = callback(&request, &result);
  if (status != nullptr) *status = answer;
  if (value != nullptr) *value = result.value;
  return true;
}

std::string PrintCompact(const tinyxml2::XMLDocument& document) {
  tinyxml2::XMLPrinter printer(nullptr, true);
  document.Print(&printer);
  // CStrSize counts the terminating zero: for "<a/>" it is 5, and 4 bytes are kept.
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

void SendDocument(const tinyxml2::XMLDocument& document, uint32_t kind) {
  std::string text = PrintCompact(document);
  HostRequest request = MakeHostRequest(kind, NK_SUBKIND_XML_DOCUMENT);
  request.length = static_cast<uint32_t>(text.size());
  request.data = text.c_str();
  CallHost(request, nullptr, nullptr);
}

void AddDeclaration(tinyxml2::XMLDocument& document) {
  // Version, encoding and standalone all empty.
  document.InsertFirstChild(document.NewDeclaration("xml "));
}

}  // namespace nk
