// The one answer to "is this name the module's, and for which volume".
#include <gtest/gtest.h>

#include <string>

#include "operations/module_names.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

using Reader = bool (*)(const std::string&, NamedVolume&);

// ReadPathAtModuleMountPoint is called with two arguments here and with three further down. This
// wrapper gives it the two-argument shape of Reader, so that it can stand in the table beside the
// others.
bool AtOrBelow(const std::string& path, NamedVolume& name) {
  return ReadPathAtModuleMountPoint(path, name);
}

// One row: the reader to call, the text it gets and the numbers it must return.
struct NameCase {
  const char* kind;
  Reader read;
  const char* text;
  int32_t slot;  // -1: not a name of that kind
  // -1 as well when the text is refused.
  int32_t volume;
};

TEST(ModuleNames, EachKindReadsTheNamesTheModuleMakesAndNothingElse) {
  // The numbers are read as values, so "/mnt/zorv/03.01" gives slot 3, volume 1. They must fit an
  // int32_t: 99999999999 is above 2147483647 and is refused. Trailing slashes are ignored, while
  // text after the volume number is refused except by the "at or below" reader and, after a dot,
  // in target names.
  const NameCase cases[] = {
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/3.1", 3, 1},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/3.1//", 3, 1},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/1024.16", 1024, 16},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/0.1", 0, 1},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/03.01", 3, 1},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/3.1x", -1, -1},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/3", -1, -1},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/3.1/cams", -1, -1},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/+3.1", -1, -1},
      {"mount path", ReadVolumeMountPath, "/mnt/zorv/99999999999.1", -1, -1},
      {"mount path", ReadVolumeMountPath, "/nfs3.1", -1, -1},
      {"export directory", ReadNfsDirectory, "/nfs3.1", 3, 1},
      {"export directory", ReadNfsDirectory, "/nfs31.12/", 31, 12},
      {"export directory", ReadNfsDirectory, "/nfs3.1.2", -1, -1},
      {"export directory", ReadNfsDirectory, "/srv/nfs3.1", -1, -1},
      {"export directory", ReadNfsDirectory, "/NFS3.1", -1, -1},
      {"either mount point", ReadModuleMountPoint, "/nfs3.2", 3, 2},
      {"either mount point", ReadModuleMountPoint, "/mnt/zorv/3.2", 3, 2},
      {"either mount point", ReadModuleMountPoint, "/mnt/zorv", -1, -1},
      {"at or below", AtOrBelow, "/mnt/zorv/3.2/cams/a", 3, 2},
      {"at or below", AtOrBelow, "/nfs3.2/x", 3, 2},
      {"at or below", AtOrBelow, "/nfs3.2", 3, 2},
      {"at or below", AtOrBelow, "/mnt/zorv/x/3.2", -1, -1},
      {"at or below", AtOrBelow, "/srv/3.2", -1, -1},
      {"share", ReadShareName, "disk3.1", 3, 1},
      {"share", ReadShareName, "Disk3.1", 3, 1},
      {"share", ReadShareName, "DISK12.3", 12, 3},
      {"share", ReadShareName, "disk3.1 old", -1, -1},
      {"share", ReadShareName, "cams", -1, -1},
      {"share", ReadShareName, "disk3", -1, -1},
      {"target", ReadTargetName, "iqn.vozizoduvivod:disk3.vol1.abc123", 3, 1},
      {"target", ReadTargetName, "iqn.vozizoduvivod:disk3.vol1.er", 3, 1},
      {"target", ReadTargetName, "iqn.vozizoduvivod:disk3.vol12", 3, 12},
      {"target", ReadTargetName, "iqn.vozizoduvivod:disk31.vol2.x", 31, 2},
      {"target", ReadTargetName, "iqn.vozizoduvivod:disk026.vol1.abc", 26, 1},
      {"target", ReadTargetName, "iqn.vozizoduvivod:disk3.lun1.abc", -1, -1},
      {"target", ReadTargetName, "iqn.2001-04.com.example:disk3.vol1", -1, -1},
      {"partition link", ReadPartitionLink, "/dev/disk/by-slot/3-part1", 3, 1},
      {"partition link", ReadPartitionLink, "/dev/disk/by-slot/3", -1, -1},
      {"partition link", ReadPartitionLink, "/dev/disk/by-slot/3-part1x", -1, -1},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.text);
    // A new object for each row, so that numbers left by the row before cannot satisfy this one. A
    // refused name must show -1 in both fields.
    NamedVolume name;
    // Slot 0 is a valid slot ("/mnt/zorv/0.1"), so acceptance is slot >= 0 and not slot > 0.
    EXPECT_EQ(c.read(c.text, name), c.slot >= 0);
    EXPECT_EQ(name.slot, c.slot);
    EXPECT_EQ(name.volume, c.volume);
  }
}

TEST(ModuleNames, APathBelowAMountPointNamesThatMountPoint) {
  NamedVolume name;
  std::string mountPoint;
  // The returned mount point stops after the volume number: "/cams/" is cut off together with its
  // slashes.
  ASSERT_TRUE(ReadPathAtModuleMountPoint("/mnt/zorv/3.2/cams/", name, &mountPoint));
  EXPECT_EQ(mountPoint, "/mnt/zorv/3.2");
  // The same string is passed again and must be replaced, not appended to. Here only slashes
  // follow the name.
  ASSERT_TRUE(ReadPathAtModuleMountPoint("/nfs3.2//", name, &mountPoint));
  EXPECT_EQ(mountPoint, "/nfs3.2");
}

// Every name the builders make reads back as the volume it was made for.
TEST(ModuleNames, TheBuiltNamesReadBack) {
  // The values cover slot 0, a slot whose digits begin like another's (3 and 31) and numbers of
  // several digits.
  for (int32_t slot : {0, 3, 31, 1024}) {
    for (int32_t volume : {1, 2, 16}) {
      SCOPED_TRACE(std::to_string(slot) + "." + std::to_string(volume));
      NamedVolume name;
      // ASSERT ends the test at the first name that does not read back, as its numbers would mean
      // nothing.
      ASSERT_TRUE(ReadVolumeMountPath(VolumeMountPath(slot, volume), name));
      EXPECT_EQ(name.slot, slot);
      EXPECT_EQ(name.volume, volume);
      ASSERT_TRUE(ReadNfsDirectory(NfsDirectory(slot, volume), name));
      EXPECT_EQ(name.volume, volume);
      ASSERT_TRUE(ReadShareName(SambaShareName(slot, volume), name));
      EXPECT_EQ(name.slot, slot);
      ASSERT_TRUE(ReadPartitionLink(PartitionLink(slot, volume), name));
      EXPECT_EQ(name.volume, volume);
    }
  }
}

// Slot 3's scope does not reach slot 31's names, whose digits begin alike.
TEST(ModuleNames, AScopeCoversItsSlotOrItsVolumeOnly) {
  // The first scope takes any volume of slot 3, the second only volume 2 of slot 3.
  const NameScope slot3{3, NameScope::kEveryVolume};
  const NameScope volume32{3, 2};
  EXPECT_TRUE(MountPointInScope("/mnt/zorv/3.7", slot3));
  EXPECT_FALSE(MountPointInScope("/mnt/zorv/31.1", slot3));
  EXPECT_TRUE(NfsDirectoryInScope("/nfs3.2", volume32));
  EXPECT_FALSE(NfsDirectoryInScope("/nfs3.1", volume32));
  // The numbers match, but the text is a mount path and not an export directory, so the kind of
  // name counts too.
  EXPECT_FALSE(NfsDirectoryInScope("/mnt/zorv/3.2", volume32));
  EXPECT_TRUE(PathAtMountPointInScope("/mnt/zorv/3.2/cams", volume32));
  EXPECT_TRUE(ShareInScope("Disk3.2", volume32));
  // Volume 21 begins with the digit 2 but is another volume: the whole number is compared.
  EXPECT_FALSE(ShareInScope("disk3.21", volume32));
  EXPECT_TRUE(TargetInScope("iqn.vozizoduvivod:disk3.vol2.abc", slot3));
  EXPECT_FALSE(TargetInScope("iqn.vozizoduvivod:disk31.vol2.abc", slot3));
  EXPECT_TRUE(PartitionLinkInScope("/dev/disk/by-slot/3-part2", volume32));
  // The volume number alone is not enough: the link is slot 3's, the scope slot 4's.
  EXPECT_FALSE(PartitionLinkInScope("/dev/disk/by-slot/3-part2", NameScope{4, 2}));
}

}  // namespace
}  // namespace nk
