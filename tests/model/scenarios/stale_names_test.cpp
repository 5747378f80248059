// Stale entries under the module's names, as a restored backup or an earlier
// life of a slot leaves them, on the simulated server with the real scripts:
// whatever stands under a volume's names is the module's to account for. A
// repartition withdraws every name of the disk, a publication leaves only
// what it needs, a withdrawal leaves nothing, and the status reports every
// grant the services hold.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "host/host_interface.h"
#include "tests/model/model_checks.h"
#include "tests/model/model_server.h"

namespace nk {
namespace testing {
namespace {

std::string Request(const std::string& body) {
  return "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\">" + body + "</NetworkStorage></Zorv>";
}

const char kRootLine[] = "UUID=0a1b2c3d-0000-4000-8000-00000000cafe / ext4 errors=remount-ro 0 1";
// The case: /nfs3.1 granted as root to 10.0.0.5, read-only to every
// host, and to a netgroup and an IPv6 host; a bind line mounting 3.1 there.
const char kStaleExport[] = "/nfs3.1 10.0.0.5(rw,no_subtree_check,anonuid=0) *(ro) @cams fe80::1";
const char kStaleBind[] = "/mnt/zorv/3.1 /nfs3.1 none bind,nofail 0 0";

class StaleNames : public ::testing::Test {
 protected:
  // Slot 3 holds a disk of one formatted volume; fstab, exports, smb.conf
  // and the targets configuration hold what each test adds.
  GeneratedServer State(const std::string& fstab, const std::string& exports,
                        const std::string& smbConf, const std::string& targets) {
    GeneratedServer state;
    GeneratedDisk disk;
    disk.slot = 3;
    disk.name = "sdb";
    disk.bytes = 2 * 3298534883328ull + (8ull << 30);  // room for two volumes
    disk.formatted = {true};
    state.disks.push_back(disk);
    state.mounts = {{"/dev/vdz", "/", "ext4", "rw,relatime,errors=remount-ro"},
                    {"proc", "/proc", "proc", "rw,nosuid,nodev,noexec,relatime"}};
    state.fstab = std::string(kRootLine) + "\n" + fstab;
    state.exports = exports;
    state.smbConf = "[global]\n   workgroup = WORKGROUP\n" + smbConf;
    state.targets = "default-driver iscsi\n" + targets;
    return state;
  }

  // Sends the request; the last status of what it names (the disk for a
  // repartition, otherwise the volume) must be 0.
  void Step(CModelServer& server, const std::string& what, const std::string& body,
            bool disk = false) {
    SCOPED_TRACE(what);
    server.host().ClearRecords();
    ASSERT_TRUE(server.Send(Request(body))) << what;
    std::vector<std::string> documents;
    for (const Document& d : server.host().Documents(NK_KIND_OPERATION_STATUS))
      documents.push_back(d.text);
    OperationStatus status = ReadOperationStatus(documents);
    if (disk) {
      EXPECT_EQ(status.disks[3], 0) << what;
    } else if (status.volumes.count(VolumeKey(3, 1)) != 0) {
      EXPECT_EQ(status.volumes[VolumeKey(3, 1)], 0) << what;
    }
  }

  // The "Type" the saved status gives the volume; -1 when it lists none.
  int ReportedType(CModelServer& server, int slot, int volume) {
    tinyxml2::XMLDocument document;
    std::string text = ReadText(server.work() + "/networkstorage.xml");
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return -1;
    const tinyxml2::XMLElement* root = document.RootElement();
    const tinyxml2::XMLElement* storage =
        root ? root->FirstChildElement("NetworkStorage") : nullptr;
    for (const tinyxml2::XMLElement* e = storage ? storage->FirstChildElement("Volume") : nullptr;
         e != nullptr; e = e->NextSiblingElement("Volume")) {
      if (e->IntAttribute("Disk") == slot && e->IntAttribute("ID") == volume)
        return e->IntAttribute("Type");
    }
    return -1;
  }

  // Nothing of 3.1's NFS names in a file or the kernel, and the status
  // reports what the files grant.
  void ExpectNoExportOf31(CModelServer& server, const std::string& when) {
    SCOPED_TRACE(when);
    SystemView view = server.View();
    EXPECT_EQ(view.fstabText.find("/nfs3.1"), std::string::npos) << view.fstabText;
    EXPECT_EQ(view.exportsText.find("/nfs3.1"), std::string::npos) << view.exportsText;
    for (const SimExport& e : view.kernel) EXPECT_NE(e.path, "/nfs3.1") << e.host;
    for (const SimMount& m : view.mounts) EXPECT_NE(m.path, "/nfs3.1") << m.device;
    std::map<VolumeKey, Granted> granted;
    for (const SimDisk& d : view.disks) {
      for (size_t p = 1; p <= d.partitions.size(); ++p)
        granted[{d.slot, static_cast<int>(p)}] = GrantedTo(view, d.slot, static_cast<int>(p));
    }
    std::string document = ReadText(server.work() + "/networkstorage.xml");
    for (const Finding& fault : CompareStatus(document, view, granted, {}, {}))
      ADD_FAILURE() << fault.Line();
  }
};

// The sequence: a repartition of disk 3, a Samba publish of 3.1 and
// two withdrawals of 3.1, each with status 0, left the export granting
// /nfs3.1 to everyone and the bind line that mounts the Samba volume there at
// the next boot.
TEST_F(StaleNames, ARepartitionAPublicationAndWithdrawalsLeaveNothingOfTheStaleExport) {
  CModelServer server(
      State(std::string(kStaleBind) + "\n", std::string(kStaleExport) + "\n", "", ""));
  ASSERT_TRUE(server.Start());
  Step(server, "repartition of disk 3 into 2 volumes", "<Disk ID=\"3\" Volumes=\"2\"/>", true);
  ExpectNoExportOf31(server, "after the repartition");
  Step(server, "Samba publish of 3.1", "<Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>");
  ExpectNoExportOf31(server, "after the Samba publish");
  Step(server, "withdrawal of 3.1", "<Volume ID=\"1\" Disk=\"3\" Type=\"0\"/>");
  Step(server, "second withdrawal of 3.1", "<Volume ID=\"1\" Disk=\"3\" Type=\"0\"/>");
  ExpectNoExportOf31(server, "after the withdrawals");
  SystemView view = server.View();
  EXPECT_EQ(view.fstabText, std::string(kRootLine) + "\n");
  EXPECT_EQ(view.smbText.find("disk3.1"), std::string::npos) << view.smbText;
}

// Stale grants of 3.1 that the services serve (an export of /nfs3.1, a share
// [Disk3.1] pointing elsewhere, a target named for 3.1) are reported, one
// in the status and the others in the log; a Samba publish of 3.1 leaves
// only its share: the export, its bind line and the target go.
TEST_F(StaleNames, AStaleGrantIsReportedAndAPublicationLeavesOnlyWhatItNeeds) {
  CModelServer server(State(std::string(kStaleBind) + "\n", std::string(kStaleExport) + "\n",
                            "[Disk3.1]\n   path = /srv\n",
                            "<target iqn.vozizoduvivod:disk3.vol1.OLD>\n"
                            "\tbacking-store /dev/disk/by-slot/3-part1\n</target>\n"));
  ASSERT_TRUE(server.Start());
  // Three services grant 3.1 under its names: the status shows the export
  // (NFS before iSCSI before Samba), the log names the others.
  EXPECT_EQ(ReportedType(server, 3, 1), kModelNfs);
  EXPECT_TRUE(server.host().Logged(50,
                                   "Volume 1 of disk '/dev/sdb' is published more than once: "
                                   "the status shows NFS export /nfs3.1, and Samba share "
                                   "[disk3.1], iSCSI target iqn.vozizoduvivod:disk3.vol1.OLD "
                                   "also serves it"));
  Step(server, "Samba publish of 3.1", "<Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>");
  ExpectNoExportOf31(server, "after the Samba publish");
  SystemView view = server.View();
  EXPECT_TRUE(view.served.empty()) << "the stale target is still served";
  EXPECT_EQ(view.targetsText.find("disk3.vol1"), std::string::npos) << view.targetsText;
  Granted granted = GrantedTo(view, 3, 1);
  EXPECT_EQ(granted.publication.type, kModelSamba);
  EXPECT_TRUE(granted.faults.empty());
}

}  // namespace
}  // namespace testing
}  // namespace nk
