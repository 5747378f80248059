// Host interface of the network storage module.
//
// This header is shared by the module and by every host that loads it. It
// describes the records exchanged through the host callback, the framing of
// the process channel, and the exported entry points with their control codes.
//
// Layout: on 32-bit x86 every record has the exact byte layout listed next to
// its fields (little-endian, 32-bit words, 4-byte pointers); the static
// assertions at the end of this file hold it there. On x86_64 the same fields
// appear in the same order with native 8-byte pointers, and `size` holds
// sizeof the record.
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

// IOCTL control codes (request word 2).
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

typedef struct HostRequest {
  uint32_t size;           // 0: sizeof(HostRequest) (184 on 32-bit x86)
  uint32_t version;        // 4: always 1
  uint32_t length;         // 8: number of bytes at data
  const void* data;        // 12: payload (text or channel message)
  uint32_t module;         // 16: NK_MODULE_ID
  uint32_t reserved1;      // 20
  uint32_t kind;           // 24: NK_KIND_*
  uint32_t subkind;        // 28: NK_SUBKIND_*
  uint32_t reserved2[2];   // 32, 36
  int32_t level;           // 40: level of a log line
  uint32_t reserved3[35];  // 44 .. 183
} HostRequest;

typedef struct HostResult {
  uint32_t size;     // 0: always 12
  uint32_t version;  // 4: always 1
  int32_t value;     // 8: the host's answer; non-zero refuses a document or
                     //    channel message; the threshold of a log-level query
} HostResult;

// Returns 0 when the host accepted the request.
typedef int32_t (*HostCallback)(const HostRequest* request, HostResult* result);

// Header of every channel message, both directions, followed by its payload.
typedef struct ChannelHeader {
  uint32_t size;  // 0: total bytes of the message, header included
  uint32_t id;    // 4: process request id
  uint32_t type;  // 8: NK_MSG_*
  int32_t value;  // 12: outbound: execution mode; inbound: depends on type
} ChannelHeader;

// First argument of Load. The callback sits in word 3.
typedef struct HostLoadArgs {
  uint32_t word0;
  uint32_t word1;
  uint32_t word2;
  HostCallback callback;  // 12 on 32-bit x86
} HostLoadArgs;

// Request block of IOCTL: control code in word 2, length in word 5, data in
// word 6.
typedef struct IoctlRequest {
  uint32_t word0;
  uint32_t word1;
  int32_t code;  // 8
  uint32_t word3;
  uint32_t word4;
  int32_t length;    // 20
  const void* data;  // 24 on 32-bit x86
} IoctlRequest;

// Reply block of every export, counted in 32-bit words.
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

// Exported entry points. Each takes the host's request block and a reply block
// that the module fills, and returns 0.
typedef int32_t (*ModuleEntry)(void* request, void* reply);
#define NK_EXPORT __attribute__((visibility("default")))
NK_EXPORT int32_t Load(void* hostArgs, void* descriptor);
NK_EXPORT int32_t Unload(void* request, void* reply);
NK_EXPORT int32_t Open(void* request, void* reply);
NK_EXPORT int32_t Close(void* request, void* reply);
NK_EXPORT int32_t Read(void* request, void* reply);
NK_EXPORT int32_t Write(void* request, void* reply);
NK_EXPORT int32_t Seek(void* request, void* reply);
NK_EXPORT int32_t IOCTL(void* request, void* reply);

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__cplusplus)
#define NK_STATIC_ASSERT static_assert
#else
#define NK_STATIC_ASSERT _Static_assert
#endif

#if defined(__i386__)
NK_STATIC_ASSERT(sizeof(HostRequest) == 184, "HostRequest is 184 bytes");
NK_STATIC_ASSERT(offsetof(HostRequest, size) == 0, "size at 0");
NK_STATIC_ASSERT(offsetof(HostRequest, version) == 4, "version at 4");
NK_STATIC_ASSERT(offsetof(HostRequest, length) == 8, "length at 8");
NK_STATIC_ASSERT(offsetof(HostRequest, data) == 12, "data at 12");
NK_STATIC_ASSERT(offsetof(HostRequest, module) == 16, "module at 16");
NK_STATIC_ASSERT(offsetof(HostRequest, kind) == 24, "kind at 24");
NK_STATIC_ASSERT(offsetof(HostRequest, subkind) == 28, "subkind at 28");
NK_STATIC_ASSERT(offsetof(HostRequest, level) == 40, "level at 40");
NK_STATIC_ASSERT(sizeof(HostResult) == 12, "HostResult is 12 bytes");
NK_STATIC_ASSERT(offsetof(HostResult, size) == 0, "result size at 0");
NK_STATIC_ASSERT(offsetof(HostResult, version) == 4, "result version at 4");
NK_STATIC_ASSERT(offsetof(HostResult, value) == 8, "result value at 8");
NK_STATIC_ASSERT(offsetof(HostLoadArgs, callback) == 12, "callback in word 3");
NK_STATIC_ASSERT(offsetof(IoctlRequest, code) == 8, "code in word 2");
NK_STATIC_ASSERT(offsetof(IoctlRequest, length) == 20, "length in word 5");
NK_STATIC_ASSERT(offsetof(IoctlRequest, data) == 24, "data in word 6");
#endif
NK_STATIC_ASSERT(sizeof(ChannelHeader) == 16, "channel header is 16 bytes");
NK_STATIC_ASSERT(offsetof(ChannelHeader, size) == 0, "size at 0");
NK_STATIC_ASSERT(offsetof(ChannelHeader, id) == 4, "id at 4");
NK_STATIC_ASSERT(offsetof(ChannelHeader, type) == 8, "type at 8");
NK_STATIC_ASSERT(offsetof(ChannelHeader, value) == 12, "value at 12");
NK_STATIC_ASSERT(sizeof(ReplyBlock) == 32, "reply block of 8 words");

#undef NK_STATIC_ASSERT

#endif  // NK_HOST_INTERFACE_H
