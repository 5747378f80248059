// Host interface of the network storage module.
//
// This header is shared by the module and by every host that loads it. It
// describes the records exchanged through the host callback, the framing of
// the process channel, the control codes, and the types of the exported entry
// points, which a host resolves with dlsym.
//
// Layout: little-endian; the module is built for i386 (4-byte pointers) and
// x86_64 (8-byte pointers). Every field is listed with its byte offset in both
// ABIs ("i386 / x86_64"); the static assertions at the end of this file hold
// them there for C and C++. A pointer is 8-byte aligned on x86_64, so some
// records have a gap of 4 bytes before it there (marked "gap"). `size` always
// holds sizeof the record of the ABI in use.
//
// Buffer ownership: every pointer the module hands to the callback (document
// text, log line, channel message) belongs to the module and stays valid only
// for the duration of that callback call. A host that needs the bytes later
// copies them before it returns. The host never frees them. Likewise the bytes
// a host passes to IOCTL belong to the host and are only read during the call.
#ifndef NK_HOST_INTERFACE_H
#define NK_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Identifier of this module: in every record, document and process request id.
#define NK_MODULE_ID 0x440000u

// Request kinds (HostRequest.kind).
#define NK_KIND_LOG 64u
#define NK_KIND_DOCUMENT 256u
#define NK_KIND_OPERATION_STATUS 4u
#define NK_KIND_CHANNEL 8192u

// Request subkinds (HostRequest.subkind).
#define NK_SUBKIND_LOG_LINE 0x1000002u
#define NK_SUBKIND_LOG_LEVEL_QUERY 1u
#define NK_SUBKIND_XML_DOCUMENT 0x1000010u
#define NK_SUBKIND_CHANNEL_DATA 0u

// Log levels used by the module. A host threshold of -1 filters nothing.
#define NK_LOG_DETAIL 0
#define NK_LOG_PROGRESS 25
#define NK_LOG_FAILURE 50
#define NK_LOG_SERIOUS 75

// IOCTL control codes (IoctlRequest.code).
#define NK_IOCTL_START 1
#define NK_IOCTL_XML_REQUEST 2
#define NK_IOCTL_CHANNEL_DATA 4

// Channel message types.
#define NK_MSG_STDOUT 1u
#define NK_MSG_STDERR 2u
#define NK_MSG_STARTED 3u
#define NK_MSG_START_FAILED 4u
#define NK_MSG_ENDED 5u
#define NK_MSG_EXECUTE 6u

// Largest channel message, header included, and the largest payload of one.
#define NK_CHANNEL_MAX_MESSAGE 65536u
#define NK_CHANNEL_MAX_PAYLOAD (65536u - 16u)

// Execution mode bits of an execute message (header value).
#define NK_MODE_FIRST_STRING 8u
#define NK_MODE_SECOND_STRING 16u

// Offsets: i386 / x86_64. Size: 184 / 192 bytes.
typedef struct HostRequest {
  uint32_t size;           // 0 / 0: sizeof(HostRequest)
  uint32_t version;        // 4 / 4: always 1
  uint32_t length;         // 8 / 8: number of bytes at data
                           // - / 12: gap
  const void* data;        // 12 / 16: payload (text or channel message)
  uint32_t module;         // 16 / 24: NK_MODULE_ID
  uint32_t reserved1;      // 20 / 28
  uint32_t kind;           // 24 / 32: NK_KIND_*
  uint32_t subkind;        // 28 / 36: NK_SUBKIND_*
  uint32_t reserved2[2];   // 32 / 40, two words
  int32_t level;           // 40 / 48: level of a log line
  uint32_t reserved3[35];  // 44 / 52, 35 words, to the end
} HostRequest;

// Offsets: the same in both ABIs. Size: 12 bytes.
typedef struct HostResult {
  uint32_t size;     // 0: always 12
  uint32_t version;  // 4: always 1
  int32_t value;     // 8: the host's answer: the threshold of a log-level
                     //    query; 0 for a channel message it took (non-zero
                     //    refuses it); ignored for documents and log lines
} HostResult;

// Returns 0 when the host accepted the request.
typedef int32_t (*HostCallback)(const HostRequest* request, HostResult* result);

// Header of every channel message, both directions, followed by its payload.
// Offsets: the same in both ABIs. Size: 16 bytes.
typedef struct ChannelHeader {
  uint32_t size;  // 0: total bytes of the message, header included
  uint32_t id;    // 4: process request id
  uint32_t type;  // 8: NK_MSG_*
  int32_t value;  // 12: outbound: execution mode; inbound: depends on type
} ChannelHeader;

// First argument of Load. Offsets: i386 / x86_64. Size: 16 / 24 bytes.
typedef struct HostLoadArgs {
  uint32_t word0;         // 0 / 0
  uint32_t word1;         // 4 / 4
  uint32_t word2;         // 8 / 8
                          // - / 12: gap
  HostCallback callback;  // 12 / 16
} HostLoadArgs;

// Request block of IOCTL. Offsets: i386 / x86_64. Size: 28 / 32 bytes.
typedef struct IoctlRequest {
  uint32_t word0;    // 0 / 0
  uint32_t word1;    // 4 / 4
  int32_t code;      // 8 / 8: NK_IOCTL_*
  uint32_t word3;    // 12 / 12
  uint32_t word4;    // 16 / 16
  int32_t length;    // 20 / 20: number of bytes at data
  const void* data;  // 24 / 24: the request or channel message
} IoctlRequest;

// Reply block of every export, counted in 32-bit words. Size: 32 bytes in both
// ABIs.
#define NK_REPLY_WORDS 8
typedef struct ReplyBlock {
  int32_t word[NK_REPLY_WORDS];
} ReplyBlock;

// Plug-in descriptor filled by Load, by byte offset. A host passes at least
// NK_DESCRIPTOR_SIZE bytes; bytes the module does not name keep their value.
#define NK_DESCRIPTOR_SIZE 64u
#define NK_DESCRIPTOR_MODULE_ID 8u
#define NK_DESCRIPTOR_CAPABILITIES 20u   // 0x3000010
#define NK_DESCRIPTOR_DOCUMENT_TYPE 36u  // 0x1000010
#define NK_DESCRIPTOR_ENABLED 52u        // byte, 1

// Exported entry points: Load, Unload, Open, Close, Read, Write, Seek and IOCTL
// (C linkage, nothing else is exported). Each takes the host's request block
// (for Load: a HostLoadArgs) and a reply block that the module fills (for
// Load: the descriptor), and returns 0. A host resolves them with dlsym into
// this type, for instance into a ModuleEntries.
typedef int32_t (*ModuleEntry)(void* request, void* reply);

typedef struct ModuleEntries {
  ModuleEntry Load;
  ModuleEntry Unload;
  ModuleEntry Open;
  ModuleEntry Close;
  ModuleEntry Read;
  ModuleEntry Write;
  ModuleEntry Seek;
  ModuleEntry IOCTL;
} ModuleEntries;

// The names to resolve, in the order of ModuleEntries.
#define NK_ENTRY_NAMES \
  { "Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL" }
#define NK_ENTRY_COUNT 8

#define NK_EXPORT __attribute__((visibility("default")))

// The declarations of the entry points themselves are for the module's own
// build (which defines NK_MODULE_BUILD): in a host they would clash with
// functions of the same names (a host's own Open or Close).
#ifdef NK_MODULE_BUILD
NK_EXPORT int32_t Load(void* hostArgs, void* descriptor);
NK_EXPORT int32_t Unload(void* request, void* reply);
NK_EXPORT int32_t Open(void* request, void* reply);
NK_EXPORT int32_t Close(void* request, void* reply);
NK_EXPORT int32_t Read(void* request, void* reply);
NK_EXPORT int32_t Write(void* request, void* reply);
NK_EXPORT int32_t Seek(void* request, void* reply);
NK_EXPORT int32_t IOCTL(void* request, void* reply);
#endif

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__cplusplus)
#define NK_STATIC_ASSERT static_assert
#else
#define NK_STATIC_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
// i386
NK_STATIC_ASSERT(sizeof(HostRequest) == 184, "HostRequest is 184 bytes");
NK_STATIC_ASSERT(offsetof(HostRequest, data) == 12, "HostRequest.data at 12");
NK_STATIC_ASSERT(offsetof(HostRequest, module) == 16, "HostRequest.module at 16");
NK_STATIC_ASSERT(offsetof(HostRequest, reserved1) == 20, "HostRequest.reserved1 at 20");
NK_STATIC_ASSERT(offsetof(HostRequest, kind) == 24, "HostRequest.kind at 24");
NK_STATIC_ASSERT(offsetof(HostRequest, subkind) == 28, "HostRequest.subkind at 28");
NK_STATIC_ASSERT(offsetof(HostRequest, reserved2) == 32, "HostRequest.reserved2 at 32");
NK_STATIC_ASSERT(offsetof(HostRequest, level) == 40, "HostRequest.level at 40");
NK_STATIC_ASSERT(offsetof(HostRequest, reserved3) == 44, "HostRequest.reserved3 at 44");
NK_STATIC_ASSERT(sizeof(HostLoadArgs) == 16, "HostLoadArgs is 16 bytes");
NK_STATIC_ASSERT(offsetof(HostLoadArgs, callback) == 12, "HostLoadArgs.callback at 12");
NK_STATIC_ASSERT(sizeof(IoctlRequest) == 28, "IoctlRequest is 28 bytes");
NK_STATIC_ASSERT(sizeof(ModuleEntries) == 32, "ModuleEntries is 32 bytes");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// x86_64
NK_STATIC_ASSERT(sizeof(HostRequest) == 192, "HostRequest is 192 bytes");
NK_STATIC_ASSERT(offsetof(HostRequest, data) == 16, "HostRequest.data at 16");
NK_STATIC_ASSERT(offsetof(HostRequest, module) == 24, "HostRequest.module at 24");
NK_STATIC_ASSERT(offsetof(HostRequest, reserved1) == 28, "HostRequest.reserved1 at 28");
NK_STATIC_ASSERT(offsetof(HostRequest, kind) == 32, "HostRequest.kind at 32");
NK_STATIC_ASSERT(offsetof(HostRequest, subkind) == 36, "HostRequest.subkind at 36");
NK_STATIC_ASSERT(offsetof(HostRequest, reserved2) == 40, "HostRequest.reserved2 at 40");
NK_STATIC_ASSERT(offsetof(HostRequest, level) == 48, "HostRequest.level at 48");
NK_STATIC_ASSERT(offsetof(HostRequest, reserved3) == 52, "HostRequest.reserved3 at 52");
NK_STATIC_ASSERT(sizeof(HostLoadArgs) == 24, "HostLoadArgs is 24 bytes");
NK_STATIC_ASSERT(offsetof(HostLoadArgs, callback) == 16, "HostLoadArgs.callback at 16");
NK_STATIC_ASSERT(sizeof(IoctlRequest) == 32, "IoctlRequest is 32 bytes");
NK_STATIC_ASSERT(sizeof(ModuleEntries) == 64, "ModuleEntries is 64 bytes");
#else
#error "the module's records are laid out for 4-byte (i386) or 8-byte (x86_64) pointers"
#endif
// Both ABIs
NK_STATIC_ASSERT(offsetof(HostRequest, size) == 0, "HostRequest.size at 0");
NK_STATIC_ASSERT(offsetof(HostRequest, version) == 4, "HostRequest.version at 4");
NK_STATIC_ASSERT(offsetof(HostRequest, length) == 8, "HostRequest.length at 8");
NK_STATIC_ASSERT(sizeof(HostResult) == 12, "HostResult is 12 bytes");
NK_STATIC_ASSERT(offsetof(HostResult, size) == 0, "HostResult.size at 0");
NK_STATIC_ASSERT(offsetof(HostResult, version) == 4, "HostResult.version at 4");
NK_STATIC_ASSERT(offsetof(HostResult, value) == 8, "HostResult.value at 8");
NK_STATIC_ASSERT(offsetof(HostLoadArgs, word2) == 8, "HostLoadArgs.word2 at 8");
NK_STATIC_ASSERT(offsetof(IoctlRequest, code) == 8, "IoctlRequest.code at 8");
NK_STATIC_ASSERT(offsetof(IoctlRequest, length) == 20, "IoctlRequest.length at 20");
NK_STATIC_ASSERT(offsetof(IoctlRequest, data) == 24, "IoctlRequest.data at 24");
NK_STATIC_ASSERT(sizeof(ChannelHeader) == 16, "channel header is 16 bytes");
NK_STATIC_ASSERT(offsetof(ChannelHeader, size) == 0, "ChannelHeader.size at 0");
NK_STATIC_ASSERT(offsetof(ChannelHeader, id) == 4, "ChannelHeader.id at 4");
NK_STATIC_ASSERT(offsetof(ChannelHeader, type) == 8, "ChannelHeader.type at 8");
NK_STATIC_ASSERT(offsetof(ChannelHeader, value) == 12, "ChannelHeader.value at 12");
NK_STATIC_ASSERT(sizeof(ReplyBlock) == 32, "reply block of 8 words");

#undef NK_STATIC_ASSERT

#endif  // NK_HOST_INTERFACE_H
