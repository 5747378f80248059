// The eight entry points as the host sees them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/host_interface.h"
#include "ipc/channel.h"
#include "module_version.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace {

using testing::TestHost;

int32_t Word(const ReplyBlock& reply, int word) {
  return reply.word[word];
}

ReplyBlock FreshReply() {
  ReplyBlock reply;
  // A pattern instead of zeros, so that a word the entry point failed to write is not mistaken for
  // an answer of 0.
  for (int32_t& word : reply.word) word = 0x5A5A5A5A;
  return reply;
}

int32_t CallIoctl(int32_t code, const void* data, int32_t length) {
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  request.code = code;
  request.data = data;
  request.length = length;
  ReplyBlock reply = FreshReply();
  // IOCTL returns 0 even for a request it refuses; the outcome is in word 3, for example -1 for
  // bad channel data.
  EXPECT_EQ(IOCTL(&request, &reply), 0);
  return Word(reply, 3);
}

uint32_t DescriptorWord(const unsigned char* bytes, size_t offset) {
  uint32_t word;
  // Copied because a byte offset into a char array cannot simply be read as an integer.
  std::memcpy(&word, bytes + offset, sizeof word);
  return word;
}

TEST(HostExports, LoadFillsTheDescriptorAndLeavesOtherBytes) {
  unsigned char descriptor[NK_DESCRIPTOR_SIZE];
  // The fill tells a written zero from an untouched byte: offsets checked for 0 must have been
  // written, those still 0xAB must not.
  std::memset(descriptor, 0xAB, sizeof descriptor);
  HostLoadArgs args;
  std::memset(&args, 0, sizeof args);
  // The callback is null here, and Load must still succeed and fill the descriptor.
  EXPECT_EQ(Load(&args, descriptor), 0);
  // 0x440000 is 4456448 in decimal, the ID the module gives in its documents.
  EXPECT_EQ(DescriptorWord(descriptor, 8), 0x440000u);
  for (size_t zero : {12u, 16u, 24u, 28u, 32u, 40u})
    EXPECT_EQ(DescriptorWord(descriptor, zero), 0u);
  EXPECT_EQ(DescriptorWord(descriptor, 20), 0x3000010u);
  EXPECT_EQ(DescriptorWord(descriptor, 36), 0x1000010u);
  EXPECT_EQ(descriptor[52], 1);
  for (size_t i = 53; i <= 57; ++i) EXPECT_EQ(descriptor[i], 0) << i;
  for (size_t i : {0u, 4u, 44u, 48u, 58u, 63u}) EXPECT_EQ(descriptor[i], 0xAB) << i;
}

TEST(HostExports, OpenAnnouncesTheModule) {
  TestHost host;
  ReplyBlock reply = FreshReply();
  EXPECT_EQ(Open(nullptr, &reply), 0);
  EXPECT_EQ(Word(reply, 2), 0);
  EXPECT_EQ(Word(reply, 3), 0);
  auto documents = host.Documents();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].kind, NK_KIND_DOCUMENT);
  EXPECT_EQ(documents[0].text,
            std::string("<?xml ?><Zorv Delta=\"0\"><Modules><Module Name=\"Tessan\" ID=\"4456448\" "
                        "Version=\"") +
                NK_MODULE_VERSION +
                "\"><Library Name=\"tgt\" Filename=\"tgtadm\" Version=\"\"/></Module></Modules>"
                "</Zorv>");
}

TEST(HostExports, ReplyWordsOfTheSimpleEntryPoints) {
  ReplyBlock reply = FreshReply();
  EXPECT_EQ(Read(nullptr, &reply), 0);
  EXPECT_EQ(Word(reply, 4), -1);
  EXPECT_EQ(Seek(nullptr, &reply), 0);
  EXPECT_EQ(Word(reply, 2), -1);
  EXPECT_EQ(Word(reply, 4), -1);  // Seek leaves Read's answer alone

  // Refreshed so that the -1 checked next is from Write and not left over from Read.
  reply = FreshReply();
  EXPECT_EQ(Write(nullptr, &reply), 0);
  EXPECT_EQ(Word(reply, 4), -1);
  reply = FreshReply();
  EXPECT_EQ(Unload(nullptr, &reply), 0);
  EXPECT_EQ(Word(reply, 2), 0);
}

TEST(HostExports, UnknownControlCodesDoNothing) {
  TestHost host;
  for (int32_t code : {0, 3, 5, 100, -1}) {
    // Data and length are valid, which leaves the code as the only reason for nothing to happen.
    EXPECT_EQ(CallIoctl(code, "x", 1), 0) << code;
  }
  EXPECT_TRUE(host.Documents().empty());
  EXPECT_TRUE(host.Runs().empty());
}

TEST(HostExports, ChannelDataIsRefusedUnlessItIsAWholeMessageOfAKnownProcess) {
  TestHost host;
  // The size field equals the length passed, so the header is well formed and only its id can
  // cause the refusal.
  ChannelHeader header{16, 0x4400001u, NK_MSG_ENDED, 0};
  EXPECT_EQ(CallIoctl(NK_IOCTL_CHANNEL_DATA, &header, 16), -1);  // unknown id

  // The first four bytes are the size 8 in little-endian order, matching the length given. The
  // message is thus refused for being shorter than the 16-byte header, not for a mismatch.
  unsigned char shortMessage[8] = {8, 0, 0, 0, 1, 0, 0x40, 0};
  struct Case {
    const void* data;
    int32_t length;
  } cases[] = {
      {nullptr, 16},      // no data
      {&header, -4},      // negative length
      {shortMessage, 8},  // shorter than a header
      {&header, 12},      // size field says more than was given
      {&header, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CallIoctl(NK_IOCTL_CHANNEL_DATA, c.data, c.length), -1);
}

TEST(HostExports, XmlRequestsWithoutBytesAreIgnored) {
  TestHost host;
  // An empty request counts as nothing to do and answers 0, whereas unusable channel data answers
  // -1.
  EXPECT_EQ(CallIoctl(NK_IOCTL_XML_REQUEST, nullptr, 10), 0);
  EXPECT_EQ(CallIoctl(NK_IOCTL_XML_REQUEST, "<Zorv/>", 0), 0);
  EXPECT_EQ(CallIoctl(NK_IOCTL_XML_REQUEST, "<Zorv/>", -3), 0);
  EXPECT_TRUE(host.Documents().empty());
}

TEST(HostExports, CloseBeforeStartReturnsAtOnce) {
  TestHost host;
  ReplyBlock reply = FreshReply();
  EXPECT_EQ(Close(nullptr, &reply), 0);
  EXPECT_EQ(Word(reply, 2), 0);
}

TEST(HostExports, CloseEndsTheStartCall) {
  testing::WorkingDirectory directory;
  TestHost host;
  host.RefuseUnexpectedQuietly();  // start-up finds no tools
  // The start call does not return until Close ends it, so it needs a thread of its own.
  std::thread worker([] { CallIoctl(NK_IOCTL_START, nullptr, 0); });
  // Gives the worker time to enter the start call, so that Close meets it running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ReplyBlock reply = FreshReply();
  EXPECT_EQ(Close(nullptr, &reply), 0);
  // Returns only once the start call has ended; if Close did not end it, the test would hang here.
  worker.join();
}

// The built module, loaded as a host loads it.
struct LoadedModule {
  void* handle = nullptr;
  ~LoadedModule() {
    // Done in the destructor so that the library is also released when an ASSERT leaves the test
    // early.
    if (handle) dlclose(handle);
  }
};

// Global because the callback has no context argument; the test clears it before loading the
// module.
std::vector<std::string> gSharedDocuments;
int32_t RecordingCallback(const HostRequest* request, HostResult* result) {
  if (request->kind == NK_KIND_LOG && request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) {
    // The same level TestHost starts with, so log lines are sent here too, and then ignored.
    result->value = -1;
  } else if (request->kind == NK_KIND_DOCUMENT) {
    gSharedDocuments.emplace_back(static_cast<const char*>(request->data), request->length);
  }
  return 0;
}

TEST(HostExports, TheSharedModuleLoadsAndAnnouncesItself) {
  LoadedModule module;
  // RTLD_NOW resolves every function at once, so an unresolved one fails here and not at its first
  // call. RTLD_LOCAL keeps the module's symbols out of later lookups by other libraries.
  module.handle = dlopen(NK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module.handle, nullptr) << dlerror();
  const char* names[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
  for (const char* name : names) EXPECT_NE(dlsym(module.handle, name), nullptr) << name;
  // The mangled name of nk::Log(int, const char*, ...), which stands for the internals that must
  // stay hidden.
  EXPECT_EQ(dlsym(module.handle, "_ZN2nk3LogEiPKcz"), nullptr) << "internal symbol visible";

  auto load = reinterpret_cast<int32_t (*)(void*, void*)>(dlsym(module.handle, "Load"));
  auto open = reinterpret_cast<ModuleEntry>(dlsym(module.handle, "Open"));
  auto close = reinterpret_cast<ModuleEntry>(dlsym(module.handle, "Close"));
  HostLoadArgs args;
  std::memset(&args, 0, sizeof args);
  args.callback = &RecordingCallback;
  unsigned char descriptor[NK_DESCRIPTOR_SIZE] = {};
  gSharedDocuments.clear();
  ASSERT_EQ(load(&args, descriptor), 0);
  ReplyBlock reply = FreshReply();
  ASSERT_EQ(open(nullptr, &reply), 0);
  ASSERT_EQ(gSharedDocuments.size(), 1u);
  EXPECT_NE(gSharedDocuments[0].find("<Module Name=\"Tessan\" ID=\"4456448\""), std::string::npos);
  EXPECT_EQ(close(nullptr, &reply), 0);
}

}  // namespace
}  // namespace nk
