// What a request asks of the module, read the way the module reads it, so
// that the host knows what outcome to wait for.
#ifndef NKHOST_REQUEST_PLAN_H
#define NKHOST_REQUEST_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "nkhost/full_status.h"

namespace nk {
namespace nkhost {

struct DiskRequest {
  int32_t slot = 0;
  int32_t count = 0;
};

struct VolumeRequest {
  int32_t slot = 0;
  int32_t volume = 0;
  int32_t type = kTypeNone;
};

struct RequestPlan {
  bool hasDelta = false;
  int32_t delta = -1;
  // "Delta" 1 and the first "NetworkStorage" is the module's: the module
  // answers at once with its full status.
  bool expectsPreview = false;
  bool serial = false;  // "Delta" 0 with "Servers"
  std::vector<DiskRequest> disks;
  std::vector<VolumeRequest> volumes;
  bool hasGlobal = false;
  std::vector<Parameter> tgt;    // in the order given
  std::vector<Parameter> samba;  // in the order given
};

// False with the parser's message when the text is not an XML document.
bool PlanRequest(const std::string& text, RequestPlan& plan, std::string& error);

}  // namespace nkhost
}  // namespace nk

#endif
