// A stand-in module for the host's tests: it exports the eight entry points
// and, on XML requests of its own, asks the host to run programs through the
// channel exactly as the module does, then reports what came back as a
// document. It also logs through the host and records its lifecycle in the
// file named by NKFAKE_REPORT.
//
//   <Run wait="1" mode="12" first="" second=""><Arg>sh</Arg>...</Run>
//   <Run rawPayload="hex"/>            payload bytes as given
//   <Run endTakes="500">...</Run>      the module takes that long to take
//                                      the program's end, then reports
//                                      "took the end"
//   <Batch><Run/>...</Batch>           all started, then waited for
//   <Log level="25">text</Log>
//   <Work ms="500"/>                   the worker (control code 1) is busy on
//                                      the processor for that long, sending
//                                      nothing, then reports "worked"
//
// With NKFAKE_WORKER_STAYS=1 the worker (control code 1) never returns, as
// a module stuck in a step would.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "host/host_interface.h"

namespace {

struct Process {
  std::string order;  // message types in arrival order, e.g. "3 1 1 2 5"
  std::string out;
  std::string err;
  uint32_t maxPiece = 0;
  bool started = false;
  int32_t startValue = 0;
  bool failed = false;
  int32_t error = 0;
  bool ended = false;
  int32_t status = 0;
  int endTakes = 0;  // milliseconds the module spends on the end message
};

std::atomic<HostCallback> gCallback{nullptr};
std::mutex gChannel;  // held while sending, as the module does
std::condition_variable gChanged;
std::map<uint32_t, Process> gProcesses;
uint32_t gLastId = 0;
bool gClosed = false;
bool gStopWorker = false;
std::deque<int> gWork;  // milliseconds of work for the worker, in order
// The thread now inside Start's callback, or the default id for none. HandleInbound uses it to
// recognise a message delivered on the thread that already holds gChannel.
std::atomic<std::thread::id> gSendingThread{std::thread::id()};
std::atomic<int> gInsideSend{0};
std::atomic<int> gLate{0};
std::atomic<bool> gUnloaded{false};

// Opens, appends and closes for each line, so a line is in the file before the next step runs.
// Without NKFAKE_REPORT, or when the file cannot be opened, nothing is recorded.
void Report(const std::string& line) {
  const char* path = std::getenv("NKFAKE_REPORT");
  if (path == nullptr) return;
  FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

HostRequest MakeRequest(uint32_t kind, uint32_t subkind) {
  HostRequest request;
  std::memset(&request, 0, sizeof request);
  request.size = sizeof request;
  request.version = 1;
  request.module = NK_MODULE_ID;
  request.kind = kind;
  request.subkind = subkind;
  return request;
}

// Without a callback it returns -1 and leaves value untouched, so a caller has to preset it.
int32_t Call(HostRequest& request, int32_t* value) {
  HostCallback callback = gCallback.load();
  if (callback == nullptr) return -1;
  HostResult result;
  result.size = sizeof result;
  result.version = 1;
  result.value = 0;
  int32_t answer = callback(&request, &result);
  if (value != nullptr) *value = result.value;
  return answer;
}

// Must be called without gChannel held: this path does not set gSendingThread, so a message
// delivered back on this thread would lock the mutex again. The length leaves out the terminating
// zero, unlike LogLine's.
void SendDocument(const std::string& text) {
  HostRequest request = MakeRequest(NK_KIND_DOCUMENT, NK_SUBKIND_XML_DOCUMENT);
  request.length = static_cast<uint32_t>(text.size());
  request.data = text.c_str();
  Call(request, nullptr);
}

std::string Hex(const std::string& bytes, size_t limit) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Takes digits in pairs and drops an odd last one: 0a1 gives the single byte 0x0a.
std::string FromHex(const char* text) {
  std::string out;
  for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    out.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
  }
  return out;
}

uint64_t Hash(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  // unsigned char keeps bytes from 0x80 up from being sign-extended before the xor; the 64-bit
  // product wraps by definition.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Sends one execution request; 0 when the host refused it.
uint32_t Start(const tinyxml2::XMLElement* run) {
  int mode = 12;
  run->QueryIntAttribute("mode", &mode);
  std::string payload;
  if (const char* raw = run->Attribute("rawPayload")) {
    payload = FromHex(raw);
  } else {
    if (mode & static_cast<int>(NK_MODE_FIRST_STRING)) {
      const char* first = run->Attribute("first");
      payload += first != nullptr ? first : "";
      payload.push_back('\0');
    }
    if (mode & static_cast<int>(NK_MODE_SECOND_STRING)) {
      const char* second = run->Attribute("second");
      payload += second != nullptr ? second : "";
      payload.push_back('\0');
    }
    bool firstArg = true;
    for (const tinyxml2::XMLElement* arg = run->FirstChildElement("Arg"); arg != nullptr;
         arg = arg->NextSiblingElement("Arg")) {
      if (!firstArg) payload.push_back('\0');
      firstArg = false;
      payload += arg->GetText() != nullptr ? arg->GetText() : "";
    }
  }
  std::unique_lock<std::mutex> lock(gChannel);
  uint32_t id = (NK_MODULE_ID << 4) | (++gLastId & 0xFFFFF);
  run->QueryIntAttribute("endTakes", &gProcesses[id].endTakes);
  std::vector<unsigned char> message(sizeof(ChannelHeader) + payload.size());
  ChannelHeader header;
  header.size = static_cast<uint32_t>(message.size());
  header.id = id;
  header.type = NK_MSG_EXECUTE;
  header.value = mode;
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + sizeof header, payload.data(), payload.size());
  HostRequest request = MakeRequest(NK_KIND_CHANNEL, NK_SUBKIND_CHANNEL_DATA);
  request.length = static_cast<uint32_t>(message.size());
  request.data = message.data();
  gSendingThread.store(std::this_thread::get_id());
  int32_t value = -1;
  int32_t answer = Call(request, &value);
  gSendingThread.store(std::thread::id());
  // The bytes belong to this module: spoil them, so that a host that keeps
  // the pointer instead of a copy runs the wrong program.
  std::memset(message.data(), 0xEE, message.size());
  if (answer != 0 || value != 0) {
    gProcesses.erase(id);
    return 0;
  }
  return id;
}

// Waits for the end of a started program and reports it.
void Finish(uint32_t id) {
  std::unique_lock<std::mutex> lock(gChannel);
  // The predicate is checked before sleeping, so a program that ended earlier is reported at once.
  // After 120 seconds the report goes out anyway, with failed and ended both 0.
  gChanged.wait_for(lock, std::chrono::seconds(120), [&] {
    const Process& process = gProcesses[id];
    return process.failed || process.ended;
  });
  // Copied and erased under the lock; a message for this id that comes later is rejected as
  // unknown. The lock is released before SendDocument, which must not run with it held.
  Process process = gProcesses[id];
  gProcesses.erase(id);
  lock.unlock();
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* result = document.NewElement("FakeResult");
  result->SetAttribute("id", id);
  result->SetAttribute("refused", 0);
  result->SetAttribute("started", process.started ? 1 : 0);
  result->SetAttribute("startValue", process.startValue);
  result->SetAttribute("failed", process.failed ? 1 : 0);
  result->SetAttribute("error", process.error);
  result->SetAttribute("ended", process.ended ? 1 : 0);
  result->SetAttribute("status", process.status);
  // The byte count and the hash cover the whole output, while the hex shows its first 64 bytes.
  result->SetAttribute("outBytes", static_cast<int64_t>(process.out.size()));
  result->SetAttribute("outHash", std::to_string(Hash(process.out)).c_str());
  result->SetAttribute("outHex", Hex(process.out, 64).c_str());
  result->SetAttribute("errBytes", static_cast<int64_t>(process.err.size()));
  result->SetAttribute("errHex", Hex(process.err, 64).c_str());
  result->SetAttribute("maxPiece", process.maxPiece);
  result->SetAttribute("order", process.order.c_str());
  result->SetAttribute("insideSend", gInsideSend.load());
  document.InsertEndChild(result);
  tinyxml2::XMLPrinter printer(nullptr, true);
  document.Print(&printer);
  SendDocument(printer.CStr());
}

void Run(const tinyxml2::XMLElement* run) {
  bool wait = true;
  run->QueryBoolAttribute("wait", &wait);
  uint32_t id = Start(run);
  if (id == 0) {
    SendDocument("<FakeResult refused=\"1\"/>");
  } else if (!wait) {
    // The entry stays in gProcesses; unless the program ends first, Close counts it as
    // outstanding.
    SendDocument("<FakeResult id=\"" + std::to_string(id) + "\" waiting=\"0\"/>");
  } else {
    Finish(id);
  }
}

// Starts every program of the batch, then waits for each in order.
void Batch(const tinyxml2::XMLElement* batch) {
  std::vector<uint32_t> ids;
  for (const tinyxml2::XMLElement* run = batch->FirstChildElement("Run"); run != nullptr;
       run = run->NextSiblingElement("Run")) {
    // Refused starts stay in the list as 0, so results follow the order of the Run elements. A
    // program that ends before its turn keeps its entry in gProcesses until Finish reads it.
    ids.push_back(Start(run));
  }
  for (uint32_t id : ids) {
    if (id == 0) {
      SendDocument("<FakeResult refused=\"1\"/>");
    } else {
      Finish(id);
    }
  }
}

void LogLine(const tinyxml2::XMLElement* element) {
  int level = 0;
  element->QueryIntAttribute("level", &level);
  HostRequest query = MakeRequest(NK_KIND_LOG, NK_SUBKIND_LOG_LEVEL_QUERY);
  int32_t threshold = 0;
  Call(query, &threshold);
  // A threshold of -1 lets every level through; otherwise level 25 is sent at threshold 20 and
  // held back at 30.
  bool send = threshold == -1 || level >= threshold;
  if (send) {
    std::string text = element->GetText() != nullptr ? element->GetText() : "";
    HostRequest line = MakeRequest(NK_KIND_LOG, NK_SUBKIND_LOG_LINE);
    line.level = level;
    line.length = static_cast<uint32_t>(text.size() + 1);
    line.data = text.c_str();
    Call(line, nullptr);
  }
  SendDocument("<FakeLog threshold=\"" + std::to_string(threshold) + "\" sent=\"" +
               (send ? "1" : "0") + "\"/>");
}

void QueueWork(const tinyxml2::XMLElement* element) {
  int ms = 0;
  element->QueryIntAttribute("ms", &ms);
  std::lock_guard<std::mutex> lock(gChannel);
  gWork.push_back(ms);
  gChanged.notify_all();
}

// Keeps the calling thread on the processor for the time given.
[[maybe_unused]] void Spin(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  volatile uint64_t turns = 0;
  while (std::chrono::steady_clock::now() < end) turns = turns + 1;
}

[[maybe_unused]] void HandleRequest(const char* bytes, int32_t length) {
  tinyxml2::XMLDocument document;
  if (document.Parse(bytes, static_cast<size_t>(length)) != tinyxml2::XML_SUCCESS) return;
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr) return;
  std::string name = root->Name();
  if (name == "Run") Run(root);
  if (name == "Batch") Batch(root);
  if (name == "Log") LogLine(root);
  if (name == "Work") QueueWork(root);
}

[[maybe_unused]] bool HandleInbound(const void* data, int32_t length) {
  if (gUnloaded.load()) Report("inbound after unload");
  if (data == nullptr || length < static_cast<int32_t>(sizeof(ChannelHeader))) return false;
  ChannelHeader header;
  std::memcpy(&header, data, sizeof header);
  if (header.size != static_cast<uint32_t>(length)) return false;
  bool inside = gSendingThread.load() == std::this_thread::get_id();
  if (inside) ++gInsideSend;
  std::unique_lock<std::mutex> lock(gChannel, std::defer_lock);
  if (!inside) lock.lock();
  if (gClosed) ++gLate;
  auto found = gProcesses.find(header.id);
  if (found == gProcesses.end()) return false;
  Process& process = found->second;
  const char* payload = static_cast<const char*>(data) + sizeof header;
  size_t size = header.size - sizeof header;
  if (!process.order.empty()) process.order.push_back(' ');
  process.order += std::to_string(header.type);
  switch (header.type) {
    case NK_MSG_STDOUT:
    case NK_MSG_STDERR:
      (header.type == NK_MSG_STDOUT ? process.out : process.err).append(payload, size);
      if (size > process.maxPiece) process.maxPiece = static_cast<uint32_t>(size);
      break;
    case NK_MSG_STARTED:
      process.started = true;
      process.startValue = header.value;
      break;
    case NK_MSG_START_FAILED:
      process.failed = true;
      process.error = header.value;
      break;
    case NK_MSG_ENDED:
      if (process.endTakes > 0) {
        // Taken without the channel, as a module busy elsewhere would.
        const int takes = process.endTakes;
        if (lock.owns_lock()) lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(takes));
        Report("took the end");
        if (!inside) lock.lock();
      }
      process.ended = true;
      process.status = header.value;
      break;
    default:
      return false;
  }
  gChanged.notify_all();
  return true;
}

void SetReply(void* reply, int word, int32_t value) {
  if (reply != nullptr) static_cast<ReplyBlock*>(reply)->word[word] = value;
}

}  // namespace

extern "C" {

// Keeps the callback for later calls and fills the descriptor by byte offset; memcpy avoids
// relying on the alignment of that address.
int32_t Load(void* hostArgs, void* descriptor) {
  gCallback.store(static_cast<HostLoadArgs*>(hostArgs)->callback);
  unsigned char* bytes = static_cast<unsigned char*>(descriptor);
  uint32_t id = NK_MODULE_ID;
  std::memcpy(bytes + NK_DESCRIPTOR_MODULE_ID, &id, sizeof id);
  bytes[NK_DESCRIPTOR_ENABLED] = 1;
  Report("load");
  return 0;
}

int32_t Unload(void*, void* reply) {
  Report("unload late=" + std::to_string(gLate.load()));
  gUnloaded.store(true);
  SetReply(reply, 2, 0);
  return 0;
}

int32_t Open(void*, void* reply) {
  Report("open");
  // Sent before Open returns, in the shape FormatModuleInformation reads; the empty library
  // version shows there as unknown.
  SendDocument(
      "<?xml ?><Zorv Delta=\"0\"><Modules><Module Name=\"Fake\" ID=\"4456448\" "
      "Version=\"0.0.0.1\"><Library Name=\"tgt\" Filename=\"tgtadm\" "
      "Version=\"\"/></Module></Modules></Zorv>");
  SetReply(reply, 2, 0);
  SetReply(reply, 3, 0);
  return 0;
}

int32_t Close(void*, void* reply) {
  std::unique_lock<std::mutex> lock(gChannel);
  size_t outstanding = 0;
  for (auto& entry : gProcesses) {
    // Counted before the next line marks the program ended, which releases a Finish still waiting
    // for it.
    if (!entry.second.ended && !entry.second.failed) ++outstanding;
    entry.second.ended = true;
  }
  gClosed = true;
  // Reported before the worker is released, so the report keeps this order.
  Report("close outstanding=" + std::to_string(outstanding));
  gStopWorker = true;
  gChanged.notify_all();
  lock.unlock();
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

#ifndef NKFAKE_WITHOUT_IOCTL
int32_t IOCTL(void* request, void* reply) {
  const IoctlRequest* call = static_cast<const IoctlRequest*>(request);
  int32_t result = 0;
  switch (call->code) {
    case NK_IOCTL_START: {
      Report("start");
      std::unique_lock<std::mutex> lock(gChannel);
      const char* stays = std::getenv("NKFAKE_WORKER_STAYS");
      if (stays != nullptr && std::string(stays) == "1") {
        gChanged.wait(lock, [] { return false; });
      }
      for (;;) {
        gChanged.wait(lock, [] { return gStopWorker || !gWork.empty(); });
        if (gStopWorker) break;
        int ms = gWork.front();
        gWork.pop_front();
        lock.unlock();
        Spin(ms);
        Report("worked " + std::to_string(ms));
        lock.lock();
      }
      Report("worker returned");
      break;
    }
    case NK_IOCTL_XML_REQUEST:
      if (call->data != nullptr && call->length > 0) {
        HandleRequest(static_cast<const char*>(call->data), call->length);
      }
      break;
    case NK_IOCTL_CHANNEL_DATA:
      result = HandleInbound(call->data, call->length) ? 0 : -1;
      break;
    default:
      break;
  }
  SetReply(reply, 3, result);
  return 0;
}
#endif

}  // extern "C"
