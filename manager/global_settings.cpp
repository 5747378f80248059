// The server-wide parameters of the two sharing services: the [global]
// section of smb.conf and the global parameters of the tgt configuration,
// either back to their defaults or set to the host's own values.
#include "host/log.h"
#include "manager/storage_manager.h"

namespace nk {

// Both files are written before either service is restarted. The first failure ends the sequence
// without undoing earlier steps: if the Samba file cannot be written, the tgt file is already
// written but neither service is restarted.
bool StorageManager::RestoreDefaults() {
  if (!config.WriteTargetConfig(config.targets, true, false)) {
    Log(kLogFailure, "Failed to restore defaults to tgt config file");
    return false;
  }
  if (!config.WriteSambaConfig(config.sambaSections, true)) {
    Log(kLogFailure, "Failed to restore defaults to samba config file");
    return false;
  }
  if (!config.RestartTgt()) {
    Log(kLogFailure, "Failed to restart tgtd service");
    return false;
  }
  if (!config.RestartSamba()) {
    Log(kLogFailure, "Failed to restart samba service");
    return false;
  }
  Log(kLogProgress, "Default settings restored successfully");
  return true;
}

void StorageManager::UpdateGlobalSettings() {
  // The custom values replace the whole list, so a setting missing from tgtCustomGlobals is
  // dropped and not merged.
  config.tgtCurrentSettings.assign(config.tgtCustomGlobals.begin(), config.tgtCustomGlobals.end());
  // A tgt failure is only logged; the Samba half below still runs, since the two services do not
  // depend on each other here.
  if (!config.WriteTargetConfig(config.targets, false, true)) {
    Log(kLogFailure, "failed to update tgt config file while changing global parameters");
  } else if (config.RestartTgt()) {
    Log(kLogProgress, "custom tgt global settings applied successfully");
  } else {
    Log(kLogFailure, "failed to restart tgt service while applying custom global settings");
  }

  // Only an existing "global" section is rewritten, and other sections keep their entries. Without
  // such a section the custom values go nowhere.
  for (IniSection& section : config.sambaSections) {
    if (section.name != "global") continue;
    section.entries.assign(config.sambaCustomGlobals.begin(), config.sambaCustomGlobals.end());
  }
  if (!config.WriteSambaConfig(config.sambaSections, false)) {
    Log(kLogFailure, "failed to update samba config file while changing global parameters");
    return;
  }
  if (!config.RestartSamba()) {
    Log(kLogFailure, "failed to restart samba service while applying custom global settings");
    return;
  }
  Log(kLogProgress, "custom samba global settings applied successfully");
}

}  // namespace nk
