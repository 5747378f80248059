// Readable forms of the module's documents.
#ifndef NKHOST_STATUS_VIEW_H
#define NKHOST_STATUS_VIEW_H

#include <cstdint>
#include <string>

#include "nkhost/full_status.h"
#include "nkhost/received_document.h"

namespace nk {
namespace nkhost {

// The full status as a table of disks and one of volumes. Passwords are
// never shown.
std::string FormatFullStatus(const FullStatus& status);

// One line: the module's name, identifier and versions.
std::string FormatModuleInformation(const std::string& text);

// One line: disk or volume, the value, in progress or final, and what the
// value means.
std::string FormatOperationStatus(const OperationStatus& status);

// What a per-operation status value means.
std::string StatusMeaning(int32_t status);

// The XML text with the value of every Password attribute replaced.
std::string MaskPasswords(const std::string& text);

}  // namespace nkhost
}  // namespace nk

#endif
