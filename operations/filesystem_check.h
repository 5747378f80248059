// The check a volume's filesystem gets before the module mounts it: the
// superblock says whether it needs one (dumpe2fs -h), and the automatic
// repair that is safe without a person (e2fsck -p) runs when it does. Only a
// filesystem the check left consistent is mounted.
#ifndef NK_OPERATIONS_FILESYSTEM_CHECK_H
#define NK_OPERATIONS_FILESYSTEM_CHECK_H

#include <cstdint>
#include <string>

#include "operations/disk.h"

namespace nk {

// What dumpe2fs -h tells of a filesystem.
struct Superblock {
  bool read = false;           // the listing had a "Filesystem state" line
  std::string state;           // "clean", "not clean", "clean with errors", ...
  uint32_t errorCount = 0;     // "FS Error count", 0 when not listed
  std::string lastError;       // "Last error function", empty when not listed
  std::string lastErrorTime;   // "Last error time"
  bool needsRecovery = false;  // the journal holds transactions the mount replays
};

// Reads dumpe2fs -h's listing ("Key:   value" lines).
Superblock ParseSuperblockListing(const std::string& text);

// True when the filesystem needs a check before it is mounted: the kernel
// recorded errors, or the filesystem was not cleanly unmounted. A journal to
// replay alone needs none: the mount replays it.
bool NeedsCheck(const Superblock& superblock);

// The outcome of e2fsck -p, judged from its exit code (a bit mask: 1 errors
// corrected, 2 reboot wanted, 4 errors left, 8 operational error, 16 usage,
// 32 cancelled, 128 library error).
enum PreenOutcome : int {
  kPreenClean = 0,        // nothing to repair
  kPreenRepaired = 1,     // repaired: consistent now
  kPreenNeedsPerson = 2,  // errors left that only a check by hand may repair
  kPreenNotDone = 3,      // the check could not run or did not finish
};
PreenOutcome JudgePreen(int32_t exitCode);

// The text the log gives the filesystem's recorded errors: "3 errors, the
// last in ext4_journal_check_start on Sat Jan  3 10:05:00 2026"; empty when
// the superblock records none.
std::string DescribeErrors(const Superblock& superblock);

// Reads the superblock of the volume's partition (its slot link) through the
// host. False when dumpe2fs could not be started or could not read it.
bool ReadSuperblock(int32_t slot, int32_t volume, Superblock& superblock);

// Before the module mounts the volume (not mounted anywhere): asks the
// superblock, runs e2fsck -p on the partition link when a check is needed,
// and logs what it did. True when the filesystem may be mounted. False after
// a level-75 line that names the volume: it is left unmounted.
bool CheckBeforeMount(const Disk& disk, int32_t volume);

}  // namespace nk

#endif
