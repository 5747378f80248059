// What one XML message of the host asks for, read once from its text:
// ReadHostMessage is pure (text in, record out) and keeps every element in
// the order of the message.
#ifndef NK_MANAGER_HOST_MESSAGE_H
#define NK_MANAGER_HOST_MESSAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nk {

// Oplocks request of a volume request: attribute absent, non-zero, or 0.
enum OplocksRequest : int {
  kOplocksKeep = 0,
  kOplocksOn = 1,
  kOplocksOff = 2,
};

// A "Disk" element with both "ID" and "Volumes".
struct DiskRequest {
  int32_t slot = 0;
  int32_t count = 0;
};

// A "Volume" element with "ID", "Disk" and "Type".
struct VolumeRequest {
  int32_t volume = 0;
  int32_t slot = 0;
  int32_t type = 0;
  std::optional<std::string> address;  // "AllowedAddress", when given
  int oplocks = kOplocksKeep;
};

// The "Set" entries of "Global"'s first "tgt" and first "Samba" child; a
// later entry of a name replaces an earlier one.
struct GlobalRequest {
  bool hasTgt = false;
  std::map<std::string, std::string> tgt;
  bool hasSamba = false;
  std::map<std::string, std::string> samba;
};

// One "NetworkStorage" element of "Zorv".
struct StorageRequest {
  bool ours = false;  // its "ID" is this module's
  std::string id;     // its "ID" as the message gives it (empty: none)
  std::vector<DiskRequest> disks;
  std::vector<VolumeRequest> volumes;
  std::optional<GlobalRequest> global;  // its first "Global" child
};

struct HostMessage {
  bool parsed = false;   // the text is an XML document
  bool hasRoot = false;  // it has a "Zorv" element (the first is read)
  std::optional<int32_t> delta;
  bool hasServers = false;  // "Zorv" has a "Servers" child
  std::vector<StorageRequest> storage;
};

HostMessage ReadHostMessage(const std::string& text);

}  // namespace nk

#endif
