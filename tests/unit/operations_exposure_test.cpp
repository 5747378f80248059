// A volume is published one way at a time: no iSCSI LUN of a partition that is
// mounted or shared, no share mount of a partition a target serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "host/log.h"
#include "operations/filesystem.h"
#include "operations/iscsi_targets.h"
#include "operations/volume_exposure.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

// The name AddIscsiTarget is expected to give volume 1 of the disk in slot 3. A target of this
// name counts as the volume's own and is withdrawn; one with another name is a site's and makes
// the operation refuse.
const char kIqn1[] = "iqn.vozizoduvivod:disk3.vol1.abc123";
// The same partition as /dev/sdb1, reached through its slot. Conflicts have to be found under
// either name, so the cases below mix the two.
const char kLink1[] = "/dev/disk/by-slot/3-part1";

// A section as it would stand in an unedited smb.conf. The path may end in a slash or be empty,
// and both forms are used below: the first still matches its volume, the empty one matches none.
IniSection Share(const std::string& name, const std::string& path) {
  IniSection section;
  section.state = kUnchanged;
  section.name = name;
  section.entries = {{"path", path}, {"read only", "no"}};
  return section;
}

// The record always carries target id 1, which is where the tid=1 in the expected tgt-admin
// --delete comes from.
ActiveTarget Target(const std::string& name, const std::string& backingStore) {
  return TargetRecord("1", name, backingStore);
}

// Members are built in the order written and before SetUp runs, so config is read while the tree
// has no slot disk yet. Each case then puts the mounts, shares, exports or targets it needs into
// config or the tree itself.
class ExposureTest : public ::testing::Test {
 protected:
  // Slots 3 and 4 hold a disk and slot 5 stays empty. The mount cases depend on that: a mount at
  // /mnt/zorv/4.1 is a conflict, one at /mnt/zorv/5.1 is a leftover and is passed over. The conf.d
  // directory must exist before WriteFile, as an ofstream creates no directories.
  void SetUp() override {
    tree.AddSlotDisk();
    tree.AddSlotDisk("sdc", 4, 1);
    tree.MakeDirectory("/etc/tgt/conf.d");
  }
  // Truncating matters because the cases share one tree: an empty text empties the file the
  // previous case wrote. SystemPath turns the absolute name into one inside the test's own root.
  void WriteFile(const std::string& absolute, const std::string& text) {
    std::ofstream(SystemPath(absolute), std::ios::trunc) << text;
  }

  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  Disk disk = SlotDisk(2);
};

// Each case is asked twice: IscsiExposureConflict must name the reason, then AddIscsiTarget must
// act on it. What stands under the volume's own names is withdrawn first, anything else is refused
// outright.
TEST_F(ExposureTest, AnIscsiPublishIsRefusedWhileThePartitionIsMountedOrShared) {
  // withdrawal: the first program of the withdrawal of what stands under the
  // volume's own names (made to fail here), and the status it then ends
  // with; none for what is not the module's (a site's mount, share, export),
  // which refuses the publication before anything runs.
  struct Case {
    const char* name;
    std::string mounts;
    std::vector<IniSection> shares;
    std::vector<std::string> exports;
    const char* reason;  // empty: no conflict
    Argv withdrawal;
    // The code tells which step ended the request: -17 the unmount, -11 the Samba share, -20 the
    // NFS export, and -13 a refusal because the conflict belongs to the site.
    const char* status;
  } cases[] = {
      {"mounted at its mount path",
       "/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n",
       {},
       {},
       "the partition is mounted on /mnt/zorv/3.1",
       {"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"},
       "volume 3.1: -17"},
      {"mounted by hand elsewhere",
       "/dev/vdc / ext4 rw 0 0\n/dev/sdb1 /srv/hand ext4 rw 0 0\n",
       {},
       {},
       "the partition is mounted on /srv/hand",
       {},
       "volume 3.1: -13"},
      {"mounted through its partition link",
       "/dev/disk/by-slot/3-part1 /srv/link ext4 rw 0 0\n",
       {},
       {},
       "the partition is mounted on /srv/link",
       {},
       "volume 3.1: -13"},
      {"only its bind mount is left",
       "/dev/sdb1 /nfs3.1 ext4 rw,relatime 0 0\n",
       {},
       {},
       "the partition is mounted on /nfs3.1",
       {"scripts/nkmount.sh", "umount", "/nfs3.1"},
       "volume 3.1: -17"},
      {"its Samba share",
       "",
       {Share("disk3.1", "/mnt/zorv/3.1/")},
       {},
       "the Samba share [disk3.1] points at /mnt/zorv/3.1/",
       {"scripts/nksmb.sh", "readcomments"},
       "volume 3.1: -11"},
      {"a site share below its mount path",
       "",
       {Share("cams", "/mnt/zorv/3.1/cams")},
       {},
       "the Samba share [cams] points at /mnt/zorv/3.1/cams",
       {},
       "volume 3.1: -13"},
      {"its NFS export",
       "",
       {},
       {"/nfs3.1"},
       "the NFS export /nfs3.1 holds it",
       {"scripts/nkexports.sh", "create"},
       "volume 3.1: -20"},
      {"an export below its mount path",
       "",
       {},
       {"/mnt/zorv/3.1/archive"},
       "the NFS export /mnt/zorv/3.1/archive holds it",
       {},
       "volume 3.1: -13"},
      // Slot 5 is empty: its mount is what the disk that left it left, under
      // the kernel name this disk has been given since.
      {"the dead mount of a disk that left another slot",
       "/dev/sdb1 /mnt/zorv/5.1 ext4 rw 0 0\n",
       {},
       {},
       "",
       {},
       ""},
      {"mounted at the mount point of a slot that holds a disk",
       "/dev/sdb1 /mnt/zorv/4.1 ext4 rw 0 0\n",
       {},
       {},
       "the partition is mounted on /mnt/zorv/4.1",
       {},
       "volume 3.1: -13"},
      {"other volumes only",
       "/dev/sdb2 /mnt/zorv/3.2 ext4 rw 0 0\n/dev/sdb11 /srv/other ext4 rw 0 0\n",
       {Share("disk3.10", "/mnt/zorv/3.10"), Share("homes", "")},
       {"/nfs3.10", "/mnt/zorv/3.2"},
       "",
       {},
       ""},
  };
  // Paths must match by whole components: volume 3.1 conflicts with /mnt/zorv/3.1/cams but not
  // with /mnt/zorv/3.10, and /dev/sdb1 is not /dev/sdb11.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    tree.SetMounts(c.mounts);
    config.sambaSections = c.shares;
    // The exports are a map that the loop below only adds to, so without the clear a case would
    // inherit the exports of the one before it.
    config.nfsExports.clear();
    for (const std::string& path : c.exports) {
      config.nfsExports[path].clients = {{"10.0.0.5", "rw", kUnchanged}};
      config.nfsExports[path].state = kUnchanged;
    }
    EXPECT_EQ(IscsiExposureConflict(disk, config, 1), c.reason);
    // Cases without a conflict stop here. Going on would publish the target for real and call
    // programs this test does not expect; AnUnexposedVolumeBecomesATarget covers that path.
    if (*c.reason == '\0') continue;
    if (!c.withdrawal.empty()) {
      for (const char* file :
           {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak",
            "/etc/exports", "/etc/exports.nk", "/etc/exports.bak"}) {
        // The withdrawal may look at these configuration files in any number and order, so the
        // answer is given for each of them and for every call. That keeps the case to the one
        // program that matters.
        host.Expect({"scripts/nkstat.sh", file}).Exits(1).Always();
      }
      // The failure is deliberate. It stops the request at the first withdrawal, so a case need
      // not script the rest of the publication.
      host.Expect(c.withdrawal).Exits(1);
    }
    EXPECT_FALSE(AddIscsiTarget(disk, config, "10.0.0.9", 1));
    EXPECT_TRUE(host.Unexpected().empty());
    std::vector<Argv> programs = host.Programs();
    // An empty withdrawal marks something the site set up. Nothing may run then, as even a partial
    // step would change what the module does not own.
    if (c.withdrawal.empty()) {
      EXPECT_TRUE(programs.empty()) << "no targets configuration written, no signature wiped";
      EXPECT_TRUE(host.Logged(kLogFailure,
                              std::string("Refusing to publish volume 1 of disk '/dev/sdb' as an "
                                          "iSCSI target: ") +
                                  c.reason));
    } else {
      // The module's own names are withdrawn first; the publication stops
      // when that fails, before a targets configuration is written.
      EXPECT_NE(std::find(programs.begin(), programs.end(), c.withdrawal), programs.end());
      EXPECT_TRUE(host.Logged(kLogFailure,
                              "Volume 3.1: publishing it as an iSCSI target stopped, what else "
                              "stands under its names could not all be withdrawn"));
    }
    // Exactly one status, the final one. The 6 that a publication reports while under way must not
    // appear when it is refused or stopped.
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{c.status}));
  }
}

// The same disk has volume 2 mounted and shared, and volume 1 is still published: a conflict is
// judged per partition, not per disk.
TEST_F(ExposureTest, AnUnexposedVolumeBecomesATarget) {
  tree.SetMounts("/dev/vdc / ext4 rw 0 0\n/dev/sdb2 /mnt/zorv/3.2 ext4 rw 0 0\n");
  config.sambaSections = {Share("disk3.2", "/mnt/zorv/3.2")};
  ExpectTargetsWrite(host, {{kIqn1, kLink1, "10.0.0.9"}});
  // This runs on the slot link rather than on /dev/sdb1. It belongs to the path without conflicts
  // only; the refusal cases above check that no program runs at all, so no signature is wiped
  // there.
  host.Expect({"scripts/rmfs.sh", kLink1}).Exits(0);
  host.ExpectCapture("tgt-admin-execute");
  // The daemon's listing shows the new target with its LUN, its backing store and the one address
  // allowed, the same three values that ExpectTargetsWrite expects in the configuration.
  host.Expect({"tgt-admin", "-s"})
      .Prints("Target 1: " + std::string(kIqn1) + "\n    LUN information:\n        LUN: 1\n" +
              "            Backing store path: " + kLink1 +
              "\n    ACL information:\n        10.0.0.9\n")
      .Exits(0);
  EXPECT_TRUE(AddIscsiTarget(disk, config, "10.0.0.9", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  // Success reports twice, 6 on the way and 0 at the end, so the order of the two is checked as
  // well.
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 6", "volume 3.1: 0"}));
}

// The reverse direction: a target can be known from the daemon, in config.targets, or only from
// the configuration files. Either is enough to keep the partition from being mounted for a share.
TEST_F(ExposureTest, AShareMountIsRefusedWhileATargetServesThePartition) {
  // Uses direct-store and the kernel name, so this one text shows that backing-store is not the
  // only directive recognised and that the store need not be a slot link.
  const std::string kSiteTarget =
      "<target iqn.2001-04.com.example:site.lun1>\n\tdirect-store /dev/sdb1\n</target>\n";
  struct Case {
    const char* name;
    std::vector<ActiveTarget> served;
    std::string configuration;  // /etc/tgt/targets.conf
    std::string included;       // /etc/tgt/conf.d/site.conf
    const char* reason;         // empty: no conflict
    // The target is the volume's own: the mount withdraws it first (the
    // withdrawal fails here: -14); a site's target refuses the mount.
    bool own = false;
  } cases[] = {
      {"served by its target",
       {Target(kIqn1, kLink1)},
       "",
       "",
       "the iSCSI target iqn.vozizoduvivod:disk3.vol1.abc123 serves it",
       true},
      {"served under its kernel name",
       {Target("iqn.site:x", "/dev/sdb1")},
       "",
       "",
       "the iSCSI target iqn.site:x serves it"},
      {"configured, not served now",
       {},
       std::string("default-driver iscsi\n<target ") + kIqn1 + ">\n\tbacking-store " + kLink1 +
           "\n</target>\n",
       "",
       "the targets configuration serves it as iqn.vozizoduvivod:disk3.vol1.abc123 "
       "(/dev/disk/by-slot/3-part1)",
       true},
      {"a site's target in an included file",
       {},
       "include /etc/tgt/conf.d/*.conf\n",
       kSiteTarget,
       "the targets configuration serves it as iqn.2001-04.com.example:site.lun1 (/dev/sdb1)"},
      {"a store written with '='",
       {},
       "<target iqn.x>\n  backing-store = /dev/disk/by-slot/3-part1 # slot 3\n</target>\n",
       "",
       "the targets configuration serves it as iqn.x (/dev/disk/by-slot/3-part1)"},
      {"comments and other partitions only",
       {Target("iqn.y", "None"), Target("iqn.z", "/dev/disk/by-slot/3-part2")},
       std::string("# <target iqn.old>\n#\tbacking-store ") + kLink1 +
           "\n# </target>\n<target iqn.y>\n\t# backing-store /dev/sdb1\n\tbacking-store "
           "/dev/sdb11\n</target>\n<Target iqn.w>\n\tbacking-store /dev/sdb1\n</Target>\n",
       "",
       ""},
  };
  // The last case holds near misses only: commented lines, a store of None, partition 2,
  // /dev/sdb11, and a block opened with a capital <Target>, which is not taken for a target
  // although it names /dev/sdb1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    config.targets = c.served;
    // Both files are rewritten for each case, so a target configured for one case does not linger
    // into the next.
    WriteFile("/etc/tgt/targets.conf", c.configuration);
    WriteFile("/etc/tgt/conf.d/site.conf", c.included);
    EXPECT_EQ(ShareExposureConflict(disk, config, 1), c.reason);
    if (*c.reason == '\0') continue;
    // The configuration cannot be written; the daemon's target is deleted
    // all the same.
    std::vector<Argv> withdrawal{{"scripts/targetsconfigurator.sh", "-c"}};
    // The daemon needs a delete only if it serves the target now. The first case thus expects two
    // programs, the one that is configured but not served expects the configurator alone.
    if (!c.served.empty()) withdrawal.push_back({"tgt-admin", "--delete", "tid=1", "--force"});
    if (c.own) {
      // The configurator's failure is what leads to -14. The delete after it succeeds, and the
      // mount is still refused, because the configuration could bring the target back.
      host.Expect(withdrawal[0]).Exits(1);
      if (withdrawal.size() > 1) host.Expect(withdrawal[1]).Exits(0);
    }
    EXPECT_FALSE(MountVolume(disk, config, 1));
    EXPECT_TRUE(host.Unexpected().empty());
    if (c.own) {
      // The whole list in order: the configuration first, then the daemon's target. As nothing may
      // follow, this also proves that neither fstab nor a mount was touched.
      EXPECT_EQ(host.Programs(), withdrawal);
      EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -14"}));
      continue;
    }
    EXPECT_TRUE(host.Programs().empty()) << "neither fstab nor a mount";
    EXPECT_TRUE(host.Logged(
        kLogFailure,
        std::string("Refusing to mount volume 1 of disk '/dev/sdb' for a share: ") + c.reason));
    // -10 is the refusal for a site's target, distinct from the -14 of a withdrawal that was tried
    // and failed.
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -10"}));
  }
}

// The real configuration of etc-tgt-targets.sites with its included file, as
// tgt-admin served it: every volume it names is refused, others are not.
TEST_F(ExposureTest, TheTargetsOfARealConfigurationAreFound) {
  WriteFile("/etc/tgt/targets.conf",
            testing::ReadFile(testing::CaptureDirectory() + "/etc-tgt-targets.sites"));
  WriteFile("/etc/tgt/conf.d/sites.conf",
            testing::ReadFile(testing::CaptureDirectory() + "/etc-tgt-conf.d.sites"));
  Disk slot4 = SlotDisk(1, 4, "/dev/sdc");
  EXPECT_EQ(ShareExposureConflict(disk, config, 1),
            "the targets configuration serves it as iqn.vozizoduvivod:disk3.vol1.abc123 "
            "(/dev/disk/by-slot/3-part1)");
  EXPECT_EQ(ShareExposureConflict(disk, config, 2),
            "the targets configuration serves it as iqn.vozizoduvivod:disk3.vol2.abc123 "
            "(/dev/disk/by-slot/3-part2)");
  // This target stands in the included file, so finding it shows that the include line of the
  // captured configuration is followed.
  EXPECT_EQ(ShareExposureConflict(slot4, config, 1),
            "the targets configuration serves it as iqn.2001-04.com.example:site.lun2 "
            "(/dev/disk/by-slot/4-part1)");
  // With the included file gone and targets.conf unchanged, the conflict disappears. The files are
  // therefore read again on each call; an answer kept from earlier would still name site.lun2.
  tree.Remove("/etc/tgt/conf.d/sites.conf");
  EXPECT_EQ(ShareExposureConflict(slot4, config, 1), "");
}

}  // namespace
}  // namespace nk
