/*
 * Turns operation numbers into the literal words given to the helper scripts and tools, with a
 * separate switch for each numbering. The numberings all start at 0 and the parameters are plain
 * ints, so the compiler does not catch a number passed to the wrong function: 1 is "readconfig"
 * for SmbScriptWord but "start" for ServiceWord. The results are string literals, valid for the
 * whole run and not to be freed.
 */
#include "sysconfig/script_ops.h"

namespace nk {

const char* SmbScriptWord(int op) {
  switch (op) {
    case kSmbReadComments:
      return "readcomments";
    case kSmbReadConfig:
      return "readconfig";
    case kSmbCreate:
      return "create";
    case kSmbAddEntry:
      return "addentry";
    case kSmbAddComment:
      return "addcomment";
    case kSmbAddSection:
      return "addsection";
    case kSmbRename:
      return "rename";
    default:
      return "unknown";
  }
}

const char* ConfiguratorWord(int option) {
  switch (option) {
    case kConfiguratorRead:
      return "-r";
    case kConfiguratorCreate:
      return "-c";
    case kConfiguratorParameter:
      return "-p";
    case kConfiguratorTarget:
      return "-t";
    case kConfiguratorLine:
      return "-o";
    case kConfiguratorMove:
      return "-m";
    default:
      return "unknown";
  }
}

const char* ExportsScriptWord(int op) {
  switch (op) {
    case kExportsCreate:
      return "create";
    case kExportsAddEntry:
      return "addentry";
    case kExportsRename:
      return "rename";
    default:
      return "unknown";
  }
}

const char* ExportfsWord(int op) {
  switch (op) {
    // Two options in one argument: -r brings the kernel's export table in line with the
    // configuration, -a covers every directory.
    case kExportfsReexport:
      return "-ra";
    case kExportfsList:
      return "-v";
    default:
      return "unknown";
  }
}

const char* FstabScriptWord(int op) {
  switch (op) {
    case kFstabRead:
      return "read";
    case kFstabCreate:
      return "create";
    case kFstabAddEntry:
      return "addentry";
    case kFstabRename:
      return "rename";
    default:
      return "unknown";
  }
}

const char* ServiceWord(int op) {
  switch (op) {
    case kServiceStatus:
      return "status";
    case kServiceStart:
      return "start";
    case kServiceRestart:
      return "restart";
    default:
      return "unknown";
  }
}

}  // namespace nk
