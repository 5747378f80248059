// Every program that writes to a slot disk (parted, mkfs.ext4, the signature
// wipe, a tgt backing store, a filesystem check) is given a device only after
// the slot's link has just been resolved to it and the storage manager has
// found it to be the disk it judged the slot to hold. A link that is gone, or
// that leads elsewhere, refuses the write: the kernel gives a freed name to
// the next disk, whatever slot that disk sits in.
#ifndef NK_OPERATIONS_WRITE_GUARD_H
#define NK_OPERATIONS_WRITE_GUARD_H

#include <cstdint>
#include <string>

#include "operations/disk.h"

namespace nk {

// Who says which disk each slot holds (the storage manager).
class CDiskJudge {
 public:
  virtual ~CDiskJudge() = default;
  // Empty when the module may write to the disk it judged the slot to hold,
  // the slot's link leading to device (the whole disk's kernel path) now;
  // otherwise why not. A write admitted is taken as made.
  virtual std::string AdmitWrite(int32_t slot, const std::string& device) = 0;
};

// Puts judge in place for the life of the scope (scopes nest). Without a
// judge in place every write is refused.
class CDiskJudgeScope {
 public:
  explicit CDiskJudgeScope(CDiskJudge& judge);
  ~CDiskJudgeScope();
  CDiskJudgeScope(const CDiskJudgeScope&) = delete;
  CDiskJudgeScope& operator=(const CDiskJudgeScope&) = delete;

 private:
  CDiskJudge* previous_;
};

// True when program may write to the whole disk of disk's slot through
// device. Otherwise logs at level 50 why not and returns false.
bool MayWriteDisk(const Disk& disk, const std::string& device, const char* program);

// True when program may write to the partition of the volume through path:
// the partition link, or a path that leads where it leads. Otherwise logs at
// level 50 why not and returns false.
bool MayWritePartition(const Disk& disk, int32_t volume, const std::string& path,
                       const char* program);

}  // namespace nk

#endif
