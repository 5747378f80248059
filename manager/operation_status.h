// Per-operation status documents: how one disk or one volume is doing. The
// operations report through SendStatus (operations/status_reporter.h).
#ifndef NK_MANAGER_OPERATION_STATUS_H
#define NK_MANAGER_OPERATION_STATUS_H

#include <cstdint>

#include "operations/disk.h"
#include "operations/status_reporter.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace nk {

// Builds the document: a "Disk" element when volume < 1, else a "Volume".
// A report that is not final carries the code negated.
void BuildOperationStatus(tinyxml2::XMLDocument& document, int32_t slot, int32_t code, bool final,
                          int32_t volume);

}  // namespace nk

#endif
