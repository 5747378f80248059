// The XML requests the host sends to the module.
#ifndef NKHOST_REQUEST_BUILDER_H
#define NKHOST_REQUEST_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "nkhost/full_status.h"

namespace nk {
namespace nkhost {

// A configuration message without requests: the module answers it with its
// full status and carries out nothing.
std::string BuildStatusRequest();

// Repartition the disk in slot into count equal volumes.
std::string BuildRepartitionRequest(int32_t slot, int32_t count);

// Publish a volume. address may be null (no "AllowedAddress"); oplocks is -1
// (not given), 0 or 1.
std::string BuildPublishRequest(int32_t slot, int32_t volume, int32_t type,
                                const std::string* address, int32_t oplocks);

// The global parameters of both services; the module replaces both lists.
std::string BuildGlobalRequest(const std::vector<Parameter>& tgt,
                               const std::vector<Parameter>& samba);

// Asks the module to read the server's serial number.
std::string BuildSerialRequest();

}  // namespace nkhost
}  // namespace nk

#endif
