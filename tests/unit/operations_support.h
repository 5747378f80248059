// Shared pieces of the storage operation tests: a system root of their own,
// the canned readings and writes of the system configuration that the
// operations cause, and a readable trail of what the host saw.
#ifndef NK_TESTS_UNIT_OPERATIONS_SUPPORT_H
#define NK_TESTS_UNIT_OPERATIONS_SUPPORT_H

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "host/system_paths.h"
#include "ipc/pause.h"
#include "operations/disk.h"
#include "sysconfig/system_config.h"
#include "tests/support/counted_pauses.h"
#include "tests/support/golden.h"
#include "tests/support/judged_slots.h"
#include "tests/support/test_host.h"

namespace nk {
namespace opstest {

using testing::Argv;
using testing::TestHost;

using testing::CountedPauses;

// A system root of the test's own: /dev nodes, by-slot links and
// /proc/mounts. The module's own reads of system paths land here. A slot
// disk added is also judged to be the slot's (judged), so that the
// operations may write to it.
class SystemTree {
 public:
  SystemTree() {
    namespace fs = boost::filesystem;
    root_ = fs::temp_directory_path() / fs::unique_path("nk-ops-%%%%-%%%%-%%%%");
    fs::create_directories(root_ / "dev/disk/by-slot");
    fs::create_directories(root_ / "proc");
    SetMounts("");
    SetSystemRootForTests(root_.string());
  }
  ~SystemTree() {
    SetSystemRootForTests("");
    boost::system::error_code error;
    boost::filesystem::remove_all(root_, error);
  }
  SystemTree(const SystemTree&) = delete;
  SystemTree& operator=(const SystemTree&) = delete;

  // A device node stand-in (a regular file) at the absolute path.
  void AddNode(const std::string& absolute) {
    boost::filesystem::create_directories(Local(absolute).parent_path());
    std::ofstream(Local(absolute).string()) << "";
  }
  // A system file holding text (the module reads some files itself).
  void WriteFile(const std::string& absolute, const std::string& text) {
    boost::filesystem::create_directories(Local(absolute).parent_path());
    std::ofstream(Local(absolute).string(), std::ios::trunc) << text;
  }
  void Link(const std::string& absolute, const std::string& target) {
    boost::filesystem::create_directories(Local(absolute).parent_path());
    boost::filesystem::create_symlink(target, Local(absolute));
  }
  void Remove(const std::string& absolute) { boost::filesystem::remove(Local(absolute)); }
  void MakeDirectory(const std::string& absolute) {
    boost::filesystem::create_directories(Local(absolute));
  }
  bool Exists(const std::string& absolute) const {
    boost::system::error_code error;
    return boost::filesystem::exists(boost::filesystem::symlink_status(Local(absolute), error));
  }
  void SetMounts(const std::string& text) {
    std::ofstream((root_ / "proc/mounts").string(), std::ios::trunc) << text;
  }
  // A mount made now: the mount table shows source at path.
  void AddMount(const std::string& source, const std::string& path,
                const std::string& type = "ext4") {
    std::ofstream((root_ / "proc/mounts").string(), std::ios::app)
        << source << " " << path << " " << type << " rw,relatime 0 0\n";
  }

  testing::JudgedSlots judged;
  // The usual disk of the tests: /dev/sdb in slot 3 with partitions sdb1 and
  // sdb2 and their by-slot links.
  void AddSlotDisk(const std::string& name = "sdb", int32_t slot = 3, int partitions = 2) {
    judged.Hold(slot, "/dev/" + name);
    AddNode("/dev/" + name);
    Link("/dev/disk/by-slot/" + std::to_string(slot), "../../" + name);
    for (int k = 1; k <= partitions; ++k) {
      std::string part = name + std::to_string(k);
      AddNode("/dev/" + part);
      Link("/dev/disk/by-slot/" + std::to_string(slot) + "-part" + std::to_string(k),
           "../../" + part);
    }
  }

 private:
  boost::filesystem::path Local(const std::string& absolute) const {
    return root_ / boost::filesystem::path(absolute).relative_path();
  }
  boost::filesystem::path root_;
};

// The disk in slot 3: /dev/sdb of 7451 GiB, one volume per partition given.
inline Disk SlotDisk(int partitions = 2, int32_t slot = 3, const std::string& device = "/dev/sdb") {
  Disk disk;
  disk.device = device;
  disk.slot = slot;
  disk.state = kUnchanged;
  disk.sizeGiB = 7451;
  disk.minVolumes = 1;
  disk.maxVolumes = 2;
  for (int k = 1; k <= partitions; ++k) {
    Volume& volume = disk.volumes[k];
    volume.device = device + std::to_string(k);
    volume.type = kVolumeNone;
    volume.sizeGiB = 3726;
  }
  return disk;
}

// A model whose every source was read: its writers are willing to write.
inline CSystemConfig ReadConfig() {
  CSystemConfig config;
  config.mountsRead = true;
  config.sambaRead = true;
  config.exportsRead = true;
  config.targetsRead = true;
  config.ownerName = "admin";
  config.ownerUid = 1000;
  config.ownerGid = 1000;
  config.serialNumber = "abc123";
  config.is64Bit = false;
  return config;
}

inline Mount MountRecord(const std::string& device, const std::string& mountPath,
                         const std::string& type = "ext4", bool fstabEntry = false,
                         const std::string& fstabDevice = "") {
  Mount m;
  m.device = device;
  m.mountPath = mountPath;
  m.type = type;
  m.options = "rw,relatime";
  m.state = kUnchanged;
  m.fstabEntry = fstabEntry;
  m.fstabDevice = fstabDevice;
  return m;
}

// A share of smb.conf as read: its name and path.
inline IniSection ShareRecord(const std::string& name, const std::string& path) {
  IniSection section;
  section.state = kUnchanged;
  section.name = name;
  section.entries = {{"path", path}};
  return section;
}

// A target as the daemon lists it.
inline ActiveTarget TargetRecord(const std::string& id, const std::string& name,
                                 const std::string& backingStore, const std::string& acl = "ALL") {
  ActiveTarget target;
  target.id = id;
  target.name = name;
  target.status = "ready";
  target.backingStore = backingStore;
  target.acl = acl;
  target.state = kUnchanged;
  return target;
}

inline Argv LsblkArgv(const std::string& device) {
  return {"lsblk", "-bnr", "-o", "TYPE,NAME,SIZE,UUID,FSTYPE,LABEL,MOUNTPOINT", device};
}

// lsblk of /dev/sdb: a 7451 GiB disk with two partitions of the given
// filesystems and labels.
inline std::string SdbListing(const std::string& fs1, const std::string& label1,
                              const std::string& fs2 = "", const std::string& label2 = "") {
  return "disk sdb 8000787030016    \n"
         "part sdb1 4000393011200 " +
         std::string(fs1.empty() ? "" : "11111111-2222-3333-4444-555555555555") + " " + fs1 + " " +
         label1 + " \n" + "part sdb2 4000392994816 " +
         std::string(fs2.empty() ? "" : "66666666-7777-8888-9999-000000000000") + " " + fs2 + " " +
         label2 + " \n";
}

// The programs RefreshSystemState runs, with their answers.
struct Readings {
  std::string fstab;
  std::string targets;  // tgt-admin -s
  std::string samba;    // nksmb.sh readconfig
  std::string exports;  // exportfs -v
};

inline void ExpectSnapshot(TestHost& host, const Readings& readings) {
  host.Expect({"scripts/networkstorage_nkfstab.sh", "read"}).Prints(readings.fstab).Exits(0);
  host.Expect({"tgt-admin", "-s"}).Prints(readings.targets).Exits(0);
  host.Expect({"scripts/nksmb.sh", "readconfig"}).Prints(readings.samba).Exits(0);
  host.Expect({"exportfs", "-v"}).Prints(readings.exports).Exits(0);
}

// One fstab line: device, mount point, type, options, frequency, passno.
using FstabLine = std::vector<std::string>;

// Rewriting fstab with these lines, withdrawing every line of the mount
// points in withdrawn.
inline void ExpectFstabWrite(TestHost& host, const std::vector<FstabLine>& lines,
                             const std::vector<std::string>& withdrawn = {}) {
  host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(0);
  for (const std::string& path : withdrawn) {
    host.Expect({"scripts/networkstorage_nkfstab.sh", "withdraw", path}).Exits(0);
  }
  for (const FstabLine& line : lines) {
    Argv argv{"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk"};
    argv.insert(argv.end(), line.begin(), line.end());
    host.Expect(argv).Exits(0);
  }
  host.Expect({"scripts/networkstorage_nkfstab.sh", "rename", "/etc/fstab.nk", "/etc/fstab"})
      .Exits(0);
}

// The fstab script's listing of these lines.
inline std::string FstabText(const std::vector<FstabLine>& lines) {
  std::string text;
  for (const FstabLine& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) text += (i ? " " : "") + line[i];
    text += "\n";
  }
  return text;
}

// The reading an operation makes once it has rewritten fstab, listing these
// lines.
inline void ExpectFstabRead(TestHost& host, const std::vector<FstabLine>& lines) {
  host.Expect({"scripts/networkstorage_nkfstab.sh", "read"}).Prints(FstabText(lines)).Exits(0);
}

// The mount script's query answers whether the path is a mount point.
inline void ExpectMountPoint(TestHost& host, const std::string& path, bool mounted = true,
                             int times = 1) {
  auto& query = host.Expect({"scripts/nkmount.sh", "query", path}).Times(times);
  if (mounted) {
    query.Prints(path + " /dev/sdb1 ext4 rw,relatime\n").Exits(0);
  } else {
    query.PrintsError(path + " is not a mount point\n").Exits(1);
  }
}

// The stat script finds none of these paths (ChangeOwner then has nothing to do).
inline void ExpectMissingPaths(TestHost& host, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) host.Expect({"scripts/nkstat.sh", path}).Exits(1);
}

// The stat script finds the path and the owner is changed.
inline void ExpectOwnerChange(TestHost& host, const std::string& path, int exitCode = 0) {
  host.Expect({"scripts/nkstat.sh", path}).Prints(path + "\n").Exits(0);
  host.Expect({"scripts/nkmount.sh", "changeowner", "admin", path}).Exits(exitCode);
}

// The stat script's line for a directory with this owner and mode.
inline std::string StatLine(const std::string& path, const std::string& owner = "1000:1000",
                            const std::string& mode = "755") {
  std::string names = owner == "0:0" ? "root:root" : "admin:admin";
  return path + ": directory, owner " + names + " (" + owner + "), mode " + mode + ", size 4096\n";
}

// The mount script gives the directory to the owner (exitCode), and the stat
// script reads back ownerAfter and modeAfter.
inline void ExpectOwnerGiven(TestHost& host, const std::string& path, int exitCode = 0,
                             const std::string& ownerAfter = "1000:1000",
                             const std::string& modeAfter = "755") {
  host.Expect({"scripts/nkmount.sh", "changeowner", "admin", path}).Exits(exitCode);
  if (exitCode != 0) return;
  host.Expect({"scripts/nkstat.sh", path}).Prints(StatLine(path, ownerAfter, modeAfter)).Exits(0);
}

inline void ExpectSambaWrite(TestHost& host, const std::vector<IniSection>& sections) {
  ExpectMissingPaths(host,
                     {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"});
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "create"}).Exits(0);
  for (const IniSection& section : sections) {
    if (section.state == kDeleted) continue;
    host.Expect({"scripts/nksmb.sh", "addsection", section.name}).Exits(0);
    for (const auto& entry : section.entries) {
      host.Expect({"scripts/nksmb.sh", "addentry", entry.first, entry.second}).Exits(0);
    }
  }
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"})
      .Exits(0);
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"})
      .Exits(0);
}

// Rewriting /etc/exports with these lines, withdrawing every line of the
// paths in withdrawn, and (expectReload) its accepted reload.
inline void ExpectExportsWrite(TestHost& host, const std::vector<std::string>& lines,
                               bool expectReload = true,
                               const std::vector<std::string>& withdrawn = {}) {
  ExpectMissingPaths(host, {"/etc/exports", "/etc/exports.nk", "/etc/exports.bak"});
  host.Expect({"scripts/nkexports.sh", "create"}).Exits(0);
  for (const std::string& path : withdrawn) {
    host.Expect({"scripts/nkexports.sh", "withdraw", path}).Exits(0);
  }
  for (const std::string& line : lines) {
    host.Expect({"scripts/nkexports.sh", "addentry", line}).Exits(0);
  }
  host.Expect({"scripts/nkexports.sh", "rename", "/etc/exports", "/etc/exports.bak"}).Exits(0);
  host.Expect({"scripts/nkexports.sh", "rename", "/etc/exports.nk", "/etc/exports"}).Exits(0);
  if (expectReload) host.Expect({"exportfs", "-ra"}).Exits(0);
}

// One target definition: name, backing store, acl.
using TargetLine = std::vector<std::string>;

// Rewriting the tgt configuration: the current configuration lists only
// global lines (kept as they are), then the targets are written; the targets
// in withdrawn are withdrawn.
inline void ExpectTargetsWrite(TestHost& host, const std::vector<TargetLine>& targets,
                               const std::vector<std::string>& globals = {"default-driver iscsi"},
                               const std::vector<std::string>& withdrawn = {}) {
  host.Expect({"scripts/targetsconfigurator.sh", "-c"}).Exits(0);
  for (const std::string& name : withdrawn) {
    host.Expect({"scripts/targetsconfigurator.sh", "-w", name}).Exits(0);
  }
  std::string current;
  for (const std::string& line : globals) current += line + "\n";
  host.Expect({"scripts/targetsconfigurator.sh", "-r"}).Prints(current).Exits(0);
  for (const std::string& line : globals) {
    host.Expect({"scripts/targetsconfigurator.sh", "-o", line}).Exits(0);
  }
  for (const TargetLine& target : targets) {
    Argv argv{"scripts/targetsconfigurator.sh", "-t"};
    argv.insert(argv.end(), target.begin(), target.end());
    host.Expect(argv).Exits(0);
  }
  host.Expect({"scripts/targetsconfigurator.sh", "-m"}).Exits(0);
}

// tgt-admin -s of one target with one LUN.
inline std::string TargetListing(const std::string& tid, const std::string& name,
                                 const std::string& store, const std::string& acl = "10.0.0.9") {
  return "Target " + tid + ": " + name +
         "\n    System information:\n        Driver: iscsi\n        State: ready\n"
         "    I_T nexus information:\n    LUN information:\n        LUN: 1\n"
         "            Type: disk\n            Backing store type: rdwr\n"
         "            Backing store path: " +
         store +
         "\n            Backing store flags: \n    Account information:\n"
         "    ACL information:\n        " +
         acl + "\n";
}

// Each per-operation status document the host received, as "disk 3: -2" or
// "volume 3.1: 6" (the value as sent: negated while not final).
inline std::vector<std::string> Statuses(const TestHost& host) {
  std::vector<std::string> statuses;
  for (const testing::Document& document : host.Documents(NK_KIND_OPERATION_STATUS)) {
    tinyxml2::XMLDocument xml;
    if (xml.Parse(document.text.c_str()) != tinyxml2::XML_SUCCESS) {
      statuses.push_back("unreadable: " + document.text);
      continue;
    }
    const tinyxml2::XMLElement* storage = xml.FirstChildElement("Zorv")
                                              ? xml.FirstChildElement("Zorv")->FirstChildElement()
                                              : nullptr;
    const tinyxml2::XMLElement* item = storage ? storage->FirstChildElement() : nullptr;
    if (item == nullptr) {
      statuses.push_back("unreadable: " + document.text);
    } else if (std::string(item->Name()) == "Disk") {
      statuses.push_back("disk " + std::to_string(item->IntAttribute("ID")) + ": " +
                         std::to_string(item->IntAttribute("Status")));
    } else {
      statuses.push_back("volume " + std::to_string(item->IntAttribute("Disk")) + "." +
                         std::to_string(item->IntAttribute("ID")) + ": " +
                         std::to_string(item->IntAttribute("Status")));
    }
  }
  return statuses;
}

// The programs the host ran, then the status documents exactly as sent.
inline std::string Trail(const TestHost& host) {
  std::string text = testing::FormatRuns(host.Programs());
  text += "--- status documents\n";
  for (const testing::Document& document : host.Documents(NK_KIND_OPERATION_STATUS)) {
    text += document.text + "\n";
  }
  return text;
}

}  // namespace opstest
}  // namespace nk

#endif
