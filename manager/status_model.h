// What the full status document is built from: the storage as one completed
// step of the worker left it. The worker keeps a copy of it for the host's
// threads (the answer to a request, the module information), so that they
// never wait for the step the worker is in.
#ifndef NK_MANAGER_STATUS_MODEL_H
#define NK_MANAGER_STATUS_MODEL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "manager/health_watch.h"
#include "operations/disk.h"
#include "sysconfig/ini_section.h"
#include "sysconfig/system_config.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace nk {

struct StatusModel {
  std::map<int32_t, Disk> disks;
  // The health of the disks whose health is known, by slot.
  std::map<int32_t, DiskHealthSummary> health;
  StringPairs tgtSettings;               // global iSCSI parameters as last read
  std::vector<IniSection> sambaGlobals;  // the smb.conf sections named "global"
  bool nfsAvailable = false;
  std::string tgtadmVersion;
  // networkstorage.xml has been read since the module was opened: from then
  // on a status may be saved over it.
  bool configRead = false;
  uint64_t session = 0;     // the session (counted by Open) the model was made in
  uint64_t generation = 0;  // counts the copies the worker made
};

// Fills an empty document with the full status of the model.
void FillStatusDocument(tinyxml2::XMLDocument& document, const StatusModel& model);

}  // namespace nk

#endif
