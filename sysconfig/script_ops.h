// The programs of the system configuration: the helper scripts that read and
// rewrite its files, exportfs and service, with the values of their
// operations. Their words and argument vectors are in script_ops.cpp, the
// members that run them in CSystemConfig ("programs" in system_config.h).
#ifndef NK_SYSCONFIG_SCRIPT_OPS_H
#define NK_SYSCONFIG_SCRIPT_OPS_H

#include <functional>
#include <string>

namespace nk {

// Handed one output line at a time; returns false to stop the listing.
using ScriptLineHandler = std::function<bool(const std::string&)>;

// scripts/nksmb.sh
enum SmbScriptOp : int {
  kSmbReadComments = 0,
  kSmbReadConfig = 1,
  kSmbCreate = 2,
  kSmbAddEntry = 3,
  kSmbAddComment = 4,
  kSmbAddSection = 5,
  kSmbRename = 6,
};

// scripts/targetsconfigurator.sh
enum ConfiguratorOption : int {
  kConfiguratorRead = 0,       // -r
  kConfiguratorCreate = 1,     // -c
  kConfiguratorParameter = 2,  // -p key value
  kConfiguratorTarget = 3,     // -t name backing-store acl
  kConfiguratorLine = 4,       // -o line
  kConfiguratorMove = 5,       // -m
  kConfiguratorWithdraw = 6,   // -w name
};

// scripts/nkexports.sh
enum ExportsScriptOp : int {
  kExportsCreate = 0,
  kExportsAddEntry = 1,
  kExportsRename = 2,
  kExportsWithdraw = 3,  // withdraw path
};

// exportfs
enum ExportfsOp : int {
  kExportfsReexport = 0,  // -ra
  kExportfsList = 1,      // -v
};

// scripts/networkstorage_nkfstab.sh
enum FstabScriptOp : int {
  kFstabRead = 0,
  kFstabCreate = 1,
  kFstabAddEntry = 2,
  kFstabRename = 3,
  kFstabWithdraw = 4,  // withdraw mount-point
};

// service NAME WORD
enum ServiceOp : int {
  kServiceStatus = 0,
  kServiceStart = 1,
  kServiceRestart = 2,
};

// Each returns "unknown" for a value outside its table.
const char* SmbScriptWord(int op);
const char* ConfiguratorWord(int option);
const char* ExportsScriptWord(int op);
const char* ExportfsWord(int op);
const char* FstabScriptWord(int op);
const char* ServiceWord(int op);

}  // namespace nk

#endif
