// The full status document, and the global settings of the sharing services.
#include <gtest/gtest.h>

#include <string>

#include <tinyxml2.h>

#include "host/host_interface.h"
#include "host/host_link.h"
#include "manager/storage_manager.h"
#include "tests/support/golden.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace {

using testing::TestHost;
using testing::WorkingDirectory;

// The section comes back as kUnchanged, and the entries keep the order in which they are given.
// The parameter is taken by value so that it can be moved in.
IniSection Section(const std::string& name,
                   std::vector<std::pair<std::string, std::string>> entries) {
  IniSection section;
  section.name = name;
  section.entries = std::move(entries);
  section.state = kUnchanged;
  return section;
}

// What a volume carries depends on its type: a Samba volume gets a share name, a user and a
// password, an iSCSI or NFS volume an allowed address, and kVolumeNone neither. Only Samba volumes
// can therefore put a password into a status, which the comparison with the saved copy relies on.
Volume MakeVolume(const std::string& device, VolumeType type,
                  OplocksState oplocks = kOplocksUnset) {
  Volume volume;
  volume.device = device;
  volume.type = type;
  volume.oplocks = oplocks;
  volume.sizeGiB = 2;
  if (type == kVolumeSamba) {
    volume.location = "share";
    volume.userName = "admin";
    volume.password = "pw";
  }
  if (type == kVolumeIscsi || type == kVolumeNfs) volume.allowedAddress = "10.1.1.1";
  return volume;
}

class ManagerStatus : public ::testing::Test {
 protected:
  // The script's output mixes a comment line, a plain pair and a pair with blanks around its name
  // and value, so the parser has to drop the first and trim the last. The reply stays in place for
  // repeated calls because one test builds the status several times.
  ManagerStatus() {
    host.Expect({"scripts/targetsconfigurator.sh", "-r"})
        .Prints("# targets\nMaxRecvDataSegmentLength=262144\n FirstBurstLength = 65536\n")
        .Exits(0)
        .Always();
  }
  // Builds, sends and saves the status; returns what the host received.
  std::string Build() {
    // Expects exactly one document since the records were last cleared, so a test that calls this
    // again must call ClearRecords first. With nothing sent the check fails but the test goes on,
    // and the empty string keeps back() off an empty list.
    tinyxml2::XMLDocument document;
    manager.BuildStatus(document);
    auto sent = host.Documents(NK_KIND_DOCUMENT);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::string() : sent.back().text;
  }
  // The slot is both the key in the map and a field of the disk, and the two must agree. The
  // caller adds volumes through the returned reference.
  Disk& AddDisk(int32_t slot, const std::string& device) {
    Disk& disk = manager.disks[slot];
    disk.slot = slot;
    disk.device = device;
    disk.sizeGiB = 4;
    disk.minVolumes = 1;
    disk.maxVolumes = 2;
    disk.state = kUnchanged;
    return disk;
  }

  // Members are built in this order and destroyed in reverse: the host is there before the manager
  // and outlives it, and the working directory still exists while the manager is destroyed.
  TestHost host;
  WorkingDirectory directory;
  StorageManager manager;
};

TEST_F(ManagerStatus, WithoutDisksTheGlobalSettingsAreStillThere) {
  std::string text = Build();
  // The two tgt settings arrive trimmed and without the comment line. With no Samba section there
  // is no Samba element, and oplocks count as enabled.
  EXPECT_EQ(text,
            "<?xml ?><Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\" ISCSIPort=\"3260\" "
            "RestoreDefault=\"0\" UpdateGlobal=\"0\" HasNFSSupport=\"0\" OplocksEnabled=\"1\">"
            "<Global><tgt><Set Name=\"MaxRecvDataSegmentLength\" Value=\"262144\"/><Set "
            "Name=\"FirstBurstLength\" Value=\"65536\"/></tgt></Global></NetworkStorage></Zorv>");
  EXPECT_TRUE(testing::Exists("networkstorage.xml"));
}

TEST_F(ManagerStatus, EveryDiskAndVolumeIsListedWithItsPublication) {
  // Without this entry the status says HasNFSSupport="0", as in the test before.
  RequiredBinary exportfs;
  exportfs.binary = "exportfs";
  exportfs.found = true;
  manager.config.requiredBinaries.push_back(exportfs);
  manager.config.sambaSections = {Section("global", {{"workgroup", "ARCHIVE"}}),
                                  Section("disk3.1", {{"path", "/mnt/zorv/3.1"}})};
  manager.restoreDefaultsPending = true;
  manager.updateGlobalPending = true;
  Disk& disk = AddDisk(3, "/dev/sdb");
  // The numbers leave out 3 and run past the disk's maxVolumes of 2, so the listing has to follow
  // the volumes present and not count up to a limit.
  disk.volumes[1] = MakeVolume("/dev/sdb1", kVolumeSamba);
  disk.volumes[2] = MakeVolume("/dev/sdb2", kVolumeIscsi);
  disk.volumes[4] = MakeVolume("/dev/sdb4", kVolumeNfs);
  disk.volumes[5] = MakeVolume("/dev/sdb5", kVolumeNone);
  // A disk that has left its slot: listed without device, size or
  // publication, whatever the inventory last knew.
  Disk& gone = AddDisk(1, "/dev/sdc");
  gone.state = kDeleted;
  gone.sizeGiB = 3726;
  gone.volumes[1] = MakeVolume("/dev/sdc1", kVolumeSamba);
  std::string text = Build();
  // The newline is added for the golden file; the document itself ends without one.
  testing::ExpectGolden("manager_status_document.txt", text + "\n");
  // The saved copy drops the password and nothing else.
  tinyxml2::XMLDocument saved;
  ASSERT_EQ(saved.LoadFile("networkstorage.xml"), tinyxml2::XML_SUCCESS);
  // Printing the reloaded file compactly removes its indentation, so it can be compared with the
  // sent text character by character.
  std::string copy = PrintCompact(saved);
  size_t password = text.find(" Password=\"pw\"");
  ASSERT_NE(password, std::string::npos);
  // The attribute with its leading blank is 14 characters long: 1 + 8 for the name, 1 for the
  // equals sign, 4 for the quoted value. Only the first occurrence is cut out, so the comparison
  // also fails if the departed disk's Samba volume shows its password.
  EXPECT_EQ(copy, text.substr(0, password) + text.substr(password + 14));
}

TEST_F(ManagerStatus, OplocksFollowTheGlobalSettingAndTheShareBefore) {
  // An unset share takes the value of the Samba share before it, and the first one takes the
  // global value. In the second case global is on and the shares are off, unset, on, unset: the
  // second inherits 0 and the fourth 1, giving "0011", where following the global value would give
  // "0111". Only the exact lower-case "no" turns the global setting off, so "No" leaves it on.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> global;  // empty: no [global] section
    bool hasGlobal;
    std::vector<OplocksState> shares;
    const char* storage;  // OplocksEnabled of NetworkStorage
    const char* volumes;  // OplocksEnabled of each Samba volume, in order
  } cases[] = {
      {"global off, share unset", {{"oplocks", "no"}}, true, {kOplocksUnset}, "0", "0"},
      {"global on, first share off",
       {{"oplocks", "yes"}},
       true,
       {kOplocksDisabled, kOplocksUnset, kOplocksEnabled, kOplocksUnset},
       "1",
       "0011"},
      {"no global section", {}, false, {kOplocksUnset}, "1", "1"},
      {"other value than no", {{"oplocks", "No"}}, true, {kOplocksUnset}, "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearRecords();
    // Volumes left from the case before would be listed too: the second case fills numbers 1 to 4,
    // the third only number 1.
    manager.disks.clear();
    manager.config.sambaSections.clear();
    if (c.hasGlobal) manager.config.sambaSections.push_back(Section("global", c.global));
    Disk& disk = AddDisk(2, "/dev/sdb");
    int32_t number = 1;
    for (OplocksState state : c.shares) {
      disk.volumes[number] = MakeVolume("/dev/sdb" + std::to_string(number), kVolumeSamba, state);
      ++number;
    }
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(Build().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* storage =
        document.RootElement()->FirstChildElement("NetworkStorage");
    EXPECT_STREQ(storage->Attribute("OplocksEnabled"), c.storage);
    std::string volumes;
    // Volumes are direct children of NetworkStorage, not of their Disk, so walking the siblings
    // yields them in document order, one digit each.
    for (const tinyxml2::XMLElement* volume = storage->FirstChildElement("Volume"); volume;
         volume = volume->NextSiblingElement("Volume")) {
      volumes += volume->Attribute("OplocksEnabled");
    }
    EXPECT_EQ(volumes, c.volumes);
  }
}

// Global settings: the restore stops at its first failure; the update always
// goes on to Samba after tgt.
TEST(ManagerGlobalSettings, RestoreStopsAtTheFirstFailure) {
  TestHost host;
  StorageManager manager;
  manager.config.targetsRead = false;  // the targets writer refuses to run
  // Samba counts as read, so this flag is not what keeps its step from running; the failure of tgt
  // before it is.
  manager.config.sambaRead = true;
  EXPECT_FALSE(manager.RestoreDefaults());
  EXPECT_TRUE(host.Logged(50, "Failed to restore defaults to tgt config file"));
  EXPECT_FALSE(host.Logged(50, "samba config file"));
  EXPECT_FALSE(host.Logged(25, "Default settings restored successfully"));
  // The refusal comes before any script is started, and no Samba script or service restart follows
  // it.
  EXPECT_TRUE(host.Programs().empty());
}

TEST(ManagerGlobalSettings, UpdateGoesOnToSambaAfterATgtFailure) {
  TestHost host;
  StorageManager manager;
  manager.config.targetsRead = false;
  manager.config.sambaRead = true;
  manager.config.tgtCustomGlobals = {{"b", "2"}, {"a", "1"}};
  manager.config.sambaCustomGlobals = {{"workgroup", "ARCHIVE"}, {"acl", "no"}};
  // The old [global] holds one name that is also customised and one that is not, to tell replacing
  // the section from merging into it.
  manager.config.sambaSections = {Section("global", {{"workgroup", "OLD"}, {"x", "y"}}),
                                  Section("disk3.1", {{"path", "/mnt/zorv/3.1"}})};
  for (const char* file :
       {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"}) {
    host.Expect({"scripts/nkstat.sh", file}).Exits(1);
  }
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(1);  // the Samba write fails too
  manager.UpdateGlobalSettings();
  // The tgt settings are taken over in name order, whatever the file does.
  EXPECT_EQ(manager.config.tgtCurrentSettings, (StringPairs{{"a", "1"}, {"b", "2"}}));
  // The custom settings replace the whole [global] section in name order: the old workgroup and x
  // are gone. The share's own section keeps its entries.
  EXPECT_EQ(manager.config.sambaSections[0].entries,
            (StringPairs{{"acl", "no"}, {"workgroup", "ARCHIVE"}}));
  EXPECT_EQ(manager.config.sambaSections[1].entries, (StringPairs{{"path", "/mnt/zorv/3.1"}}));
  EXPECT_TRUE(host.Logged(50, "failed to update tgt config file while changing global parameters"));
  EXPECT_TRUE(
      host.Logged(50, "failed to update samba config file while changing global parameters"));
  // A failed write ends the Samba step before the restart; an attempted restart would also show up
  // among the unexpected programs below.
  EXPECT_FALSE(host.Logged(50, "failed to restart samba service"));
  EXPECT_TRUE(host.Unexpected().empty());
}

}  // namespace
}  // namespace nk
