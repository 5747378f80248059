// The model of the system's storage-related configuration: mounts and fstab,
// smb.conf, NFS exports, tgt targets and global iSCSI parameters, the programs
// the module needs, with the readers, writers and reconciliations of each, and
// the control of the Samba, tgt and NFS services.
//
// Every file is read and rewritten only through the helper scripts and tools,
// which the host runs. The object has no lock: the storage manager serialises
// every call on its worker thread.
#ifndef NK_SYSCONFIG_SYSTEM_CONFIG_H
#define NK_SYSCONFIG_SYSTEM_CONFIG_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sysconfig/active_target.h"
#include "sysconfig/entry_state.h"
#include "sysconfig/fstab_entry.h"
#include "sysconfig/ini_section.h"
#include "sysconfig/mount.h"
#include "sysconfig/nfs_client.h"
#include "sysconfig/nfs_export.h"
#include "sysconfig/required_binary.h"
#include "sysconfig/same_path.h"
#include "sysconfig/script_ops.h"
#include "sysconfig/withheld_entries.h"

namespace nk {

using StringMap = std::map<std::string, std::string>;
using StringPairs = std::vector<std::pair<std::string, std::string>>;

class CSystemConfig {
 public:
  // Fills the Samba and tgt defaults and asks uname whether the machine is
  // 64-bit.
  CSystemConfig();
  // Not virtual: RunSmbScript is the only entry of the table of virtual
  // functions. Never delete a derived object through this type.
  ~CSystemConfig() = default;
  CSystemConfig(const CSystemConfig&) = default;
  CSystemConfig& operator=(const CSystemConfig&) = default;

  // ---- programs (sysconfig/script_ops.cpp) ----
  // The helper scripts: each logs its own failures; the line handler sees
  // the lines of a listing ("read", "readcomments", "readconfig", "-r").
  // True when the script exited with 0.
  bool RunFstabScript(int op, const std::vector<std::string>& args,
                      const ScriptLineHandler& lineHandler = ScriptLineHandler());
  virtual bool RunSmbScript(int op, const std::vector<std::string>& args,
                            const ScriptLineHandler& lineHandler = ScriptLineHandler());
  bool RunExportsScript(int op, const std::vector<std::string>& args);
  bool RunTargetsConfigurator(int option, const std::vector<std::string>& args,
                              const ScriptLineHandler& lineHandler = ScriptLineHandler());
  // True when exportfs or the service command ran; status is its converted
  // exit status, output its standard output.
  bool RunExportfs(int op, int32_t& status, std::string& output);
  bool RunService(int op, const std::string& service, int32_t& status, std::string& output);

  // ---- fstab and mount table (sysconfig/fstab.cpp) ----
  // Fills out from /proc/mounts and enriches it from the fstab listing.
  bool GetMounts(std::vector<Mount>& out);
  bool ReconcileMounts(std::vector<Mount>& fresh);
  // GetMounts and ReconcileMounts: the first step of RefreshSystemState, and
  // what a storage operation calls after it rewrote fstab. A failed reading
  // keeps the known mounts. True when the model changed.
  bool RefreshMounts();
  bool HasFstabEntry(const Mount& m) const;
  // Rebuilds fstab from list; every line of a mount point of withdrawn (one
  // of the module's) goes as well, whether it was mounted or not.
  bool WriteFstab(const std::vector<Mount>& list,
                  const std::vector<std::string>& withdrawn = std::vector<std::string>());

  // ---- smb.conf (sysconfig/samba_config.cpp) ----
  // True when the configuration was read; out is left untouched otherwise.
  // A text the INI reader rejects raises
  // boost::property_tree::ini_parser::ini_parser_error (caught by
  // RefreshSystemState).
  bool GetSambaConfig(std::vector<IniSection>& out);
  bool WriteSambaConfig(const std::vector<IniSection>& sections, bool writeGlobalDefaults);
  bool UpdateSambaProperty(const std::string& share, const std::string& key,
                           const std::string& value);
  bool ReconcileSambaSections(std::vector<IniSection>& fresh);
  bool RemoveUnmountedShares();

  // ---- /etc/exports (sysconfig/nfs_exports.cpp) ----
  bool ReloadExports();
  // True when the live exports were listed; out is left untouched otherwise.
  bool GetNfsExports(std::map<std::string, NfsExport>& out);
  bool ReconcileNfsExports(std::map<std::string, NfsExport>& fresh);
  // Rebuilds /etc/exports from exports; every line of a path of withdrawn
  // (one of the module's) goes as well, whether it is exported or not.
  bool WriteExports(const std::map<std::string, NfsExport>& exports,
                    const std::vector<std::string>& withdrawn = std::vector<std::string>());
  // Marks the client of the same host Unchanged, or appends c.
  static void AddOrMarkClient(std::vector<NfsClient>& clients, const NfsClient& c);

  // ---- tgt targets configuration (sysconfig/tgt_config.cpp) ----
  // Rebuilds the targets configuration from list; the block of every target
  // named in withdrawn (one of the module's) goes as well, whether the daemon
  // serves it or not.
  bool WriteTargetConfig(const std::vector<ActiveTarget>& list, bool useDefaults,
                         bool useCustomGlobals,
                         const std::vector<std::string>& withdrawn = std::vector<std::string>());
  void RefreshTgtGlobalSettings();
  // True when the daemon's targets were listed; out is left unchanged
  // otherwise.
  bool GetTargets(std::vector<ActiveTarget>& out);
  bool ReconcileTargets(std::vector<ActiveTarget>& fresh);

  // ---- services, owner and versions (sysconfig/services.cpp) ----
  void SetOwner(const std::string& name, uint32_t uid, uint32_t gid);
  void SetSerialNumber(const std::string& text);
  void QueryVersions();
  void CheckRequiredBinaries();
  bool IsNfsAvailable() const;
  bool RestartTgt();
  bool RestartSamba();
  void StartNfsServer();

  // ---- snapshot (sysconfig/system_snapshot.cpp) ----
  // Reads and reconciles every source; true when anything changed.
  bool RefreshSystemState();

  // ---- the model ----
  std::vector<Mount> mounts;
  // Every entry of the last fstab reading, mounted or not, in file order.
  std::vector<FstabEntry> fstabEntries;
  std::vector<IniSection> sambaSections;
  std::map<std::string, NfsExport> nfsExports;
  std::vector<ActiveTarget> targets;

  StringMap tgtDefaults;           // global iSCSI parameter defaults (constructor)
  StringMap sambaDefaults;         // Samba [global] defaults (constructor)
  StringMap tgtCustomGlobals;      // the host's custom tgt parameters
  StringMap sambaCustomGlobals;    // the host's custom Samba [global] settings
  StringPairs tgtCurrentSettings;  // global parameters as the file holds them

  std::string ownerName = "root";
  uint32_t ownerUid = 0;
  uint32_t ownerGid = 0;
  std::string serialNumber;
  std::string osVersion;
  std::string tgtadmVersion;
  bool is64Bit = false;
  std::vector<RequiredBinary> requiredBinaries;

  // True while the last reading of that source succeeded. A reading that
  // failed is not an empty system: its reconciliation is skipped, and the
  // writer of that file refuses to run until a reading succeeds again.
  bool mountsRead = false;   // mount table and fstab listing
  bool sambaRead = false;    // smb.conf
  bool exportsRead = false;  // exportfs -v
  bool targetsRead = false;  // tgt-admin -s

  // What the writers of smb.conf, /etc/exports and the targets configuration
  // leave out of every rewrite (null: nothing). Not owned.
  const CWithheldEntries* withheld = nullptr;

 private:
  // The one body of the helper scripts' runs: script, word, then args.
  // namesCommand: the messages name the whole command line (the targets
  // configurator's), not the script and its word.
  static bool RunHelperScript(const char* script, const char* word,
                              const std::vector<std::string>& args, bool namesCommand, bool listing,
                              const ScriptLineHandler& lineHandler);
};

}  // namespace nk

#endif
