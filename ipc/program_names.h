// Program names and script paths shared by the whole module. Scripts are
// relative to the host's working directory.
#ifndef NK_IPC_PROGRAM_NAMES_H
#define NK_IPC_PROGRAM_NAMES_H

namespace nk {
namespace programs {

// These constants have internal linkage, so the header can be included in many source files
// without duplicate definitions. The script paths contain a slash and are therefore not searched
// in PATH; they resolve against the working directory.
constexpr const char kMountScript[] = "scripts/nkmount.sh";
constexpr const char kStatScript[] = "scripts/nkstat.sh";
constexpr const char kTargetsConfigurator[] = "scripts/targetsconfigurator.sh";
constexpr const char kFstabScript[] = "scripts/networkstorage_nkfstab.sh";
constexpr const char kSambaScript[] = "scripts/nksmb.sh";
constexpr const char kExportsScript[] = "scripts/nkexports.sh";
constexpr const char kWipeScript[] = "scripts/rmfs.sh";

// Bare names without a directory, so where each program is found depends on the search path.
constexpr const char kParted[] = "parted";
constexpr const char kLsblk[] = "lsblk";
constexpr const char kTgtAdmin[] = "tgt-admin";
constexpr const char kMkfsExt4[] = "mkfs.ext4";
constexpr const char kFuser[] = "fuser";
constexpr const char kMount[] = "mount";
constexpr const char kUmount[] = "umount";
// A different program from tgt-admin above, despite the similar name.
constexpr const char kTgtadm[] = "tgtadm";
constexpr const char kLsbRelease[] = "lsb_release";
constexpr const char kService[] = "service";
constexpr const char kExportfs[] = "exportfs";
constexpr const char kFindmnt[] = "findmnt";
constexpr const char kBlkid[] = "blkid";
constexpr const char kDumpe2fs[] = "dumpe2fs";
constexpr const char kE2fsck[] = "e2fsck";
constexpr const char kSmartctl[] = "smartctl";

// The daemon and its service have different names here, "tgtd" and "tgt", so one cannot stand in
// for the other.
constexpr const char kTgtDaemon[] = "tgtd";
constexpr const char kTgtService[] = "tgt";
constexpr const char kSambaService[] = "smbd";
constexpr const char kNfsService[] = "nfs-kernel-server";

constexpr const char kAllTargets[] = "ALL";
constexpr const char kOplocks[] = "oplocks";
// One string with a blank inside, to be kept whole.
constexpr const char kLevel2Oplocks[] = "level2 oplocks";
constexpr const char kYes[] = "yes";
constexpr const char kNo[] = "no";

}  // namespace programs
}  // namespace nk

#endif
