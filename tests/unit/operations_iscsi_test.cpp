// iSCSI targets of volumes: names, adding, changing access, deleting, and
// initiator texts that must not reach the targets configuration.
#include <gtest/gtest.h>

#include "host/log.h"
#include "operations/iscsi_targets.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

using namespace opstest;

// The names and links pair up by volume: kIqn1 and kLink1 belong to slot 3 volume 1, kIqn2 and
// kLink2 to volume 2. BuildIqn must give kIqn1 for the fixture's disk, so a change of name format
// shows in TargetNames first.
const char kIqn1[] = "iqn.vozizoduvivod:disk3.vol1.abc123";
const char kIqn2[] = "iqn.vozizoduvivod:disk3.vol2.abc123";
const char kLink1[] = "/dev/disk/by-slot/3-part1";
const char kLink2[] = "/dev/disk/by-slot/3-part2";

ActiveTarget Target(const std::string& id, const std::string& name, const std::string& backingStore,
                    const std::string& acl = "ALL") {
  return TargetRecord(id, name, backingStore, acl);
}

// The three steps a modification takes on a running target, each of them succeeding.
// ModifyFailures spells them out itself because there the sequence stops at the step that fails.
void ExpectStateChanges(TestHost& host, const std::string& tid) {
  host.Expect({"tgt-admin", "--offline", tid, "--force"}).Exits(0);
  host.Expect({"tgt-admin", "--update", tid, "--force"}).Exits(0);
  host.Expect({"tgt-admin", "--ready", tid, "--force"}).Exits(0);
}

// The daemon's listing read back after tgt-admin applied the target.
void ExpectServed(TestHost& host, const std::string& listing) {
  host.Expect({"tgt-admin", "-s"}).Prints(listing).Exits(0);
}

// GoogleTest builds a new fixture for each test, so changes to config, disk or the host's
// expectations don't leak between tests. Within one test they do persist, which is why the loops
// below clear the records or reset config themselves.
class IscsiTest : public ::testing::Test {
 protected:
  void SetUp() override { tree.AddSlotDisk(); }

  TestHost host;
  SystemTree tree;
  CSystemConfig config = ReadConfig();
  // The disk is /dev/sdb in slot 3. Volumes 1 and 2 are used as present, and volume 3 is the
  // invalid one in AddFailures.
  Disk disk = SlotDisk(2);
};

TEST_F(IscsiTest, TargetNames) {
  EXPECT_EQ(BuildIqn(disk, config, 1), kIqn1);
  // With no serial number the last part of the name becomes "er" instead of being left empty.
  config.serialNumber.clear();
  EXPECT_EQ(BuildIqn(disk, config, 2), "iqn.vozizoduvivod:disk3.vol2.er");
}

TEST_F(IscsiTest, AddWritesTheTargetWipesThePartitionAndExecutes) {
  // A target of another disk is already configured. The rewrite must carry it over unchanged and
  // put the new one after it.
  config.targets = {Target("1", "iqn.vozizoduvivod:disk4.vol1.abc123", "/dev/disk/by-slot/4")};
  ExpectTargetsWrite(host, {{"iqn.vozizoduvivod:disk4.vol1.abc123", "/dev/disk/by-slot/4", "ALL"},
                            {kIqn1, kLink1, "10.0.0.9"}});
  host.Expect({"scripts/rmfs.sh", kLink1}).Exits(0);
  host.ExpectCapture("tgt-admin-execute");
  // The new target must be in this listing with a store that leads to the volume, or the add would
  // fail although tgt-admin had succeeded.
  ExpectServed(host,
               TargetListing("1", "iqn.vozizoduvivod:disk4.vol1.abc123", "/dev/disk/by-slot/4") +
                   TargetListing("2", kIqn1, kLink1));
  EXPECT_TRUE(AddIscsiTarget(disk, config, "10.0.0.9", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_iscsi_add.txt", Trail(host));
  // Creating reports twice, first 6 and then the result 0. Modifying an existing target reports
  // the result alone.
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 6", "volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "iscsi target created successfully"));
  EXPECT_EQ(config.targets.size(), 1u) << "the model changes at the next snapshot";
}

TEST_F(IscsiTest, AddForAVolumeThatHasATargetModifiesIt) {
  // Found by name, and found by a backing store that resolves to the volume.
  for (const ActiveTarget& existing :
       {Target("4", kIqn1, kLink1), Target("4", "iqn.other:name", "/dev/sdb1")}) {
    SCOPED_TRACE(existing.name);
    host.ClearRecords();
    // The target of volume 2 stands first, so the one to change is neither first in the list nor
    // numbered by its place there.
    config.targets = {Target("2", kIqn2, kLink2), existing};
    // Only the access changes. The existing name and backing store are written back as they were,
    // so "iqn.other:name" is not renamed and /dev/sdb1 is not replaced by the slot link.
    ExpectTargetsWrite(
        host, {{kIqn2, kLink2, "ALL"}, {existing.name, existing.backingStore, "10.0.0.9"}});
    // The tid comes from the target's id, 4, not from its position in the list. No rmfs.sh run is
    // expected either: turning an add into a modification must not wipe a volume already in use.
    ExpectStateChanges(host, "tid=4");
    ExpectServed(host, TargetListing("4", existing.name, existing.backingStore));
    EXPECT_TRUE(AddIscsiTarget(disk, config, "10.0.0.9", 1));
    EXPECT_TRUE(host.Unexpected().empty());
    EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
    EXPECT_TRUE(host.Logged(kLogProgress, "iscsi target modified successfully"));
  }
  // Compared after the loop, with the records cleared at the start of each round, so the golden
  // file holds the round of "iqn.other:name".
  testing::ExpectGolden("operations_iscsi_modify.txt", Trail(host));
}

TEST_F(IscsiTest, AddFailures) {
  EXPECT_FALSE(AddIscsiTarget(disk, config, "10.0.0.9", 3));
  EXPECT_TRUE(host.Logged(kLogSerious, "Invalid volume id 3 selected for disk '/dev/sdb'"));

  // Targets that were not read must not be written back, since the rewrite would drop whatever the
  // file holds. No program is expected here.
  config.targetsRead = false;
  EXPECT_FALSE(AddIscsiTarget(disk, config, "10.0.0.9", 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "Error saving target settings to configuration file"));
  config.targetsRead = true;

  // The wipe exits with 1 and --execute is still expected after it, so a failed wipe does not end
  // the add. The failure reported comes from tgt-admin not starting.
  ExpectTargetsWrite(host, {{kIqn1, kLink1, "10.0.0.9"}});
  host.Expect({"scripts/rmfs.sh", kLink1}).Exits(1);
  host.Expect({"tgt-admin", "--execute", "--force"}).FailsToStart(2);
  EXPECT_FALSE(AddIscsiTarget(disk, config, "10.0.0.9", 1));

  // The same single target is expected again because the failed add left config.targets empty. Had
  // it been added to the model, this call would take the modify path.
  ExpectTargetsWrite(host, {{kIqn1, kLink1, "10.0.0.9"}});
  host.Expect({"scripts/rmfs.sh", kLink1}).Exits(0);
  host.Expect({"tgt-admin", "--execute", "--force"})
      .PrintsError("tgtadm: this target already exists\n")
      .Exits(22);
  EXPECT_FALSE(AddIscsiTarget(disk, config, "10.0.0.9", 1));
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "tgt-admin error '22' while adding iscsi target - tgtadm: this target "
                          "already exists\n"));
  EXPECT_TRUE(host.Unexpected().empty());
  // In order: the invalid volume gives -13, the unread targets -15, and the two adds that got as
  // far as the wipe give 6 and then -13 each. The number after "volume" is slot.volume, so the
  // first entry names volume 3.
  EXPECT_EQ(Statuses(host),
            (std::vector<std::string>{"volume 3.3: -13", "volume 3.1: -15", "volume 3.1: 6",
                                      "volume 3.1: -13", "volume 3.1: 6", "volume 3.1: -13"}));
}

TEST_F(IscsiTest, HostileInitiatorsAreRefused) {
  // Each text starts with a valid address followed by something that could end the line or the
  // word in the targets configuration. The second holds a plain space, so a list of two addresses
  // is refused as well.
  const char* hostile[] = {"10.0.0.9\n<target iqn.evil>", "10.0.0.9 10.0.0.10", "10.0.0.9\t",
                           "10.0.0.9\r"};
  // Both states are tried because an add for a volume that has a target becomes a modification,
  // and the refusal has to hold on either path.
  for (bool existing : {false, true}) {
    config.targets.clear();
    if (existing) config.targets = {Target("1", kIqn1, kLink1)};
    for (const char* address : hostile) {
      SCOPED_TRACE(address);
      host.ClearRecords();
      EXPECT_FALSE(AddIscsiTarget(disk, config, address, 1));
      EXPECT_FALSE(ModifyIscsiTarget(disk, config, address, 1));
      EXPECT_TRUE(host.Programs().empty()) << "the targets configuration is not touched";
      // With no target configured, the modification still reports -13 and not the -15 it gives for
      // a missing target, so the address is checked before the target is looked up.
      EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: -13", "volume 3.1: -13"}));
      EXPECT_TRUE(host.Logged(kLogFailure, "initiator address '10.0.0.9"));
    }
  }
  // The records left after the loops are those of the last text, the one ending in a carriage
  // return. The log must show that character escaped, as the four characters \x0d.
  EXPECT_TRUE(host.Logged(kLogFailure,
                          "Failed to configure iscsi target: initiator address '10.0.0.9\\x0d' "
                          "refused, it holds a control character"));
}

TEST_F(IscsiTest, ModifyPutsAVanishedBackingStoreBack) {
  // The backing store leads nowhere, so the target can be found by its name alone. The write must
  // then replace the store with the partition link along with the new access.
  config.targets = {Target("7", kIqn1, "/dev/disk/by-id/gone", "10.0.0.1")};
  ExpectTargetsWrite(host, {{kIqn1, kLink1, "10.0.0.9"}});
  ExpectStateChanges(host, "tid=7");
  ExpectServed(host, TargetListing("7", kIqn1, kLink1));
  EXPECT_TRUE(ModifyIscsiTarget(disk, config, "10.0.0.9", 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_iscsi_modify_vanished.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
}

// tgt-admin's exit code is not the target: only the daemon's listing of it,
// with a backing store that leads to the volume's partition, is success.
TEST_F(IscsiTest, ATargetCountsOnlyAsTheDaemonListsIt) {
  struct Case {
    const char* name;
    // Chooses the call and the programs expected before the listing: write, wipe and execute for
    // an add, or write, offline, update and ready for a modification. All of them succeed, so the
    // listing alone decides the result.
    bool modify;
    int listExit;
    std::string listing;
    // The last status reported: 0 for success, -13 for a failed add and -12 for a failed
    // modification.
    int32_t status;
    const char* logged;
  } cases[] = {
      {"added, listed", false, 0, TargetListing("3", kIqn1, kLink1), 0, ""},
      {"added, not listed", false, 0, TargetListing("3", kIqn2, kLink2), -13,
       "is not served as requested: the daemon does not list it"},
      {"added, served from another partition", false, 0, TargetListing("3", kIqn1, kLink2), -13,
       "the daemon serves /dev/disk/by-slot/3-part2, not /dev/disk/by-slot/3-part1"},
      {"added, the listing fails", false, 1, "", -13, "the daemon's targets could not be listed"},
      {"modified, listed", true, 0, TargetListing("1", kIqn1, kLink1), 0, ""},
      {"modified, without its backing store", true, 0, TargetListing("1", kIqn1, "None"), -12,
       "iscsi target 'tid=1' is not served as requested: the daemon serves None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    config = ReadConfig();  // a failed listing leaves the targets unread
    if (c.modify) {
      config.targets = {Target("1", kIqn1, kLink1)};
      ExpectTargetsWrite(host, {{kIqn1, kLink1, "10.0.0.9"}});
      ExpectStateChanges(host, "tid=1");
    } else {
      ExpectTargetsWrite(host, {{kIqn1, kLink1, "10.0.0.9"}});
      host.Expect({"scripts/rmfs.sh", kLink1}).Exits(0);
      host.ExpectCapture("tgt-admin-execute");
    }
    // Spelled out instead of using ExpectServed, because the exit code varies here too.
    host.Expect({"tgt-admin", "-s"}).Prints(c.listing).Exits(c.listExit);
    bool done = c.modify ? ModifyIscsiTarget(disk, config, "10.0.0.9", 1)
                         : AddIscsiTarget(disk, config, "10.0.0.9", 1);
    EXPECT_EQ(done, c.status == 0);
    EXPECT_TRUE(host.Unexpected().empty());
    // Only the last status is compared, as an add reports another one before its result.
    EXPECT_EQ(Statuses(host).back(), "volume 3.1: " + std::to_string(c.status));
    if (c.status != 0) {
      EXPECT_TRUE(host.Logged(kLogFailure, c.logged));
    }
  }
}

TEST_F(IscsiTest, ModifyFailures) {
  // The one target belongs to volume 2, so volume 1 has none. A modification must fail then, and
  // neither create a target nor touch the other.
  config.targets = {Target("2", kIqn2, kLink2)};
  EXPECT_FALSE(ModifyIscsiTarget(disk, config, "10.0.0.9", 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "selected target does not exist"));
  EXPECT_TRUE(host.Programs().empty());

  config.targets = {Target("1", kIqn1, kLink1)};
  config.targetsRead = false;
  EXPECT_FALSE(ModifyIscsiTarget(disk, config, "10.0.0.9", 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "error saving target settings to the configuration file"));
  config.targetsRead = true;

  // The configuration is written before tgt-admin is run. Failing to start it gives -15, while a
  // start that ends with a non-zero exit code gives -12 in the loop below.
  ExpectTargetsWrite(host, {{kIqn1, kLink1, "10.0.0.9"}});
  host.Expect({"tgt-admin", "--offline", "tid=1", "--force"}).FailsToStart(2);
  EXPECT_FALSE(ModifyIscsiTarget(disk, config, "10.0.0.9", 1));

  const char* failures[] = {
      "tgt-admin error 1 while changing target state to offline 'no target'",
      "tgt-admin error 1 while updating target 'no target'",
      "tgt-admin error 1 while changing target state to ready 'no target'",
  };
  // Each round lets one more step succeed. With failing = 1, --offline exits 0, --update prints
  // "no target" and exits 1, and --ready is not expected, so running it would be reported as
  // unexpected.
  for (int failing = 0; failing < 3; ++failing) {
    ExpectTargetsWrite(host, {{kIqn1, kLink1, "10.0.0.9"}});
    const char* ops[] = {"--offline", "--update", "--ready"};
    for (int k = 0; k <= failing; ++k) {
      host.Expect({"tgt-admin", ops[k], "tid=1", "--force"})
          .Prints(k == failing ? "no target" : "")
          .Exits(k == failing ? 1 : 0);
    }
    EXPECT_FALSE(ModifyIscsiTarget(disk, config, "10.0.0.9", 1));
    EXPECT_TRUE(host.Logged(kLogFailure, failures[failing]));
  }
  EXPECT_TRUE(host.Unexpected().empty());
  // The first three are the missing target, the unread targets and the tgt-admin that did not
  // start. The last three are one for each failing step.
  EXPECT_EQ(Statuses(host),
            (std::vector<std::string>{"volume 3.1: -15", "volume 3.1: -15", "volume 3.1: -15",
                                      "volume 3.1: -12", "volume 3.1: -12", "volume 3.1: -12"}));
}

TEST_F(IscsiTest, DeletingTheOnlyTargetUpdatesAll) {
  config.targets = {Target("1", kIqn1, kLink1)};
  // Deleting the last target writes an empty list and then updates all targets. With others left,
  // as in the next test, tgt-admin is run with --execute instead.
  ExpectTargetsWrite(host, {});
  host.ExpectCapture("tgt-admin-update-all");
  EXPECT_TRUE(DeleteIscsiTarget(disk, config, 1));
  EXPECT_TRUE(host.Unexpected().empty());
  testing::ExpectGolden("operations_iscsi_delete_only.txt", Trail(host));
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.1: 0"}));
  EXPECT_TRUE(host.Logged(kLogProgress, "device /dev/sdb : iscsi target deleted successfully"));
}

TEST_F(IscsiTest, DeletingOneOfSeveralExecutes) {
  config.targets = {Target("1", kIqn1, kLink1), Target("2", kIqn2, kLink2)};
  // The target that remains keeps its access and backing store, and no step is taken on a single
  // tid.
  ExpectTargetsWrite(host, {{kIqn1, kLink1, "ALL"}});
  host.ExpectCapture("tgt-admin-execute");
  EXPECT_TRUE(DeleteIscsiTarget(disk, config, 2));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host), (std::vector<std::string>{"volume 3.2: 0"}));
}

TEST_F(IscsiTest, DeleteFailures) {
  config.targets = {Target("1", kIqn1, kLink1), Target("2", kIqn2, "/dev/gone")};
  config.targetsRead = false;
  EXPECT_FALSE(DeleteIscsiTarget(disk, config, 1));
  EXPECT_TRUE(host.Logged(kLogFailure, "Error saving target settings to configuration file"));
  config.targetsRead = true;

  // A volume without a target marks nothing; a vanished backing store never
  // matches a missing volume.
  ExpectTargetsWrite(host, {{kIqn1, kLink1, "ALL"}, {kIqn2, "/dev/gone", "ALL"}});
  // Volume 5 has no target, yet the delete still rewrites both targets unchanged and runs
  // --execute. The -14 comes from tgt-admin failing to start, not from the volume being missing.
  host.Expect({"tgt-admin", "--execute", "--force"}).FailsToStart(2);
  EXPECT_FALSE(DeleteIscsiTarget(disk, config, 5));

  // Both targets are still in config.targets after the failed delete above, so this one removes
  // volume 1 and writes back the target whose store is gone.
  ExpectTargetsWrite(host, {{kIqn2, "/dev/gone", "ALL"}});
  host.Expect({"tgt-admin", "--execute", "--force"}).Prints("busy").Exits(107);
  EXPECT_FALSE(DeleteIscsiTarget(disk, config, 1));
  EXPECT_TRUE(
      host.Logged(kLogFailure, "tgt-admin error '107'  while deleting iscsi target - busy "));
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_EQ(Statuses(host),
            (std::vector<std::string>{"volume 3.1: -15", "volume 3.5: -14", "volume 3.1: -14"}));
}

}  // namespace
}  // namespace nk
