// One call that reads every source of the system model again and merges it.
#include <boost/property_tree/ini_parser.hpp>

#include "host/log.h"
#include "ipc/program_names.h"
#include "sysconfig/system_config.h"

namespace nk {

bool CSystemConfig::RefreshSystemState() {
  bool changed = false;

  // A reading that failed is not an empty system: the model keeps what it
  // had, and the writers of that file refuse until a reading succeeds.
  changed = RefreshMounts() || changed;

  std::vector<ActiveTarget> freshTargets;
  GetTargets(freshTargets);
  if (targetsRead) {
    changed = ReconcileTargets(freshTargets) || changed;
  } else {
    Log(kLogDetail, "tgt targets not read; keeping the known targets");
  }

  std::vector<IniSection> freshSections;
  try {
    GetSambaConfig(freshSections);
  } catch (const boost::property_tree::ini_parser::ini_parser_error& error) {
    sambaRead = false;
    Log(kLogFailure, "Cannot read smb.conf: %s", error.what());
  }
  if (sambaRead) {
    changed = ReconcileSambaSections(freshSections) || changed;
    changed = RemoveUnmountedShares() || changed;
  } else {
    Log(kLogDetail, "smb.conf not read; keeping the known shares");
  }

  std::map<std::string, NfsExport> freshExports;
  GetNfsExports(freshExports);
  if (exportsRead) {
    changed = ReconcileNfsExports(freshExports) || changed;
  } else {
    Log(kLogDetail, "NFS exports not read; keeping the known exports");
  }

  if (requiredBinaries.empty()) {
    for (const char* binary : {programs::kParted, programs::kMkfsExt4, programs::kMount,
                               programs::kUmount, programs::kTgtAdmin}) {
      requiredBinaries.push_back({binary, std::string(), false, false});
    }
    requiredBinaries.push_back({programs::kTgtDaemon, programs::kTgtService, false, false});
    requiredBinaries.push_back({programs::kSambaService, programs::kSambaService, false, false});
    requiredBinaries.push_back({programs::kExportfs, std::string(), false, false});
  }
  return changed;
}

}  // namespace nk
