// The host's requests through the exports, end to end on a canned server:
// previews, the worker's operations and the reports that follow.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/host_interface.h"
#include "host/log.h"
#include "tests/support/counted_pauses.h"
#include "tests/unit/manager_server.h"

namespace nk {
namespace {

using testing::Argv;
using testing::CannedServer;
using testing::ExpectGolden;
using testing::FormatDocuments;
using testing::FormatRuns;

// Asks for volume 1 of slot 3 as a Samba share (type 1) and gives no user name. The ID is the one
// this module answers to; a request with another ID is ignored.
const char kSambaRequest[] =
    "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
    "</NetworkStorage></Zorv>";

// What readconfig returns once the share is published. It has to agree with the addsection and
// addentry calls expected in ExpectSambaPublication, or the report after the operation would not
// match the request.
const char kSmbConfWithShare[] =
    "[global]\n   workgroup = WORKGROUP\n   server role = standalone server\n[disk3.1]\n"
    "   comment = Archive target for disk3.1\n   path = /mnt/zorv/3.1\n   browsable = yes\n"
    "   read only = no\n   guest ok = yes\n   writable = yes\n   create mask = 0775\n"
    "   directory mask = 0775\n   valid users = admin\n";

// What mounting volume 1 of slot 3 and sharing it as disk3.1 asks of the
// host, apart from the readings. The mount and the final rename of smb.conf
// hang until the test has changed the system's readings accordingly.
// listing: the capture of the superblock's listing before the mount.
void ExpectSambaPublication(CannedServer& server, const std::string& listing = "dumpe2fs-clean") {
  testing::TestHost& host = server.host;
  host.Expect({"dumpe2fs", "-h", "/dev/disk/by-slot/3-part1"})
      .ReplaysCapture("../health/" + listing);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(0).Always();
  host.Expect({"scripts/networkstorage_nkfstab.sh", "addentry", "/etc/fstab.nk",
               "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4", "relatime,errors=remount-ro,nofail",
               "0", "2"})
      .Exits(0);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "rename", "/etc/fstab.nk", "/etc/fstab"})
      .Exits(0)
      .Always();
  host.Expect({"scripts/nkmount.sh", "create", "/mnt/zorv/3.1"}).Exits(0);
  host.Expect({"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"}).Hangs();
  host.Expect({"scripts/nkmount.sh", "query", "/mnt/zorv/3.1"})
      .Prints("/mnt/zorv/3.1 /dev/vda1 ext4 rw,relatime\n")
      .Exits(0);
  for (const char* file :
       {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"}) {
    host.Expect({"scripts/nkstat.sh", file}).Exits(1).Always();
  }
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(0).Always();
  host.Expect({"scripts/nksmb.sh", "create"}).Exits(0).Always();
  for (const char* section : {"global", "disk3.1"}) {
    host.Expect({"scripts/nksmb.sh", "addsection", section}).Exits(0);
  }
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"workgroup", "WORKGROUP"},
      {"server role", "standalone server"},
      {"comment", "Archive target for disk3.1"},
      {"path", "/mnt/zorv/3.1"},
      {"browsable", "yes"},
      {"read only", "no"},
      {"guest ok", "yes"},
      {"writable", "yes"},
      {"create mask", "0775"},
      {"directory mask", "0775"},
      {"valid users", "admin"}};
  for (const auto& entry : entries) {
    host.Expect({"scripts/nksmb.sh", "addentry", entry.first, entry.second}).Exits(0);
  }
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"})
      .Exits(0);
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"})
      .Hangs();
  host.Expect({"scripts/nkmount.sh", "changeowner", "admin", "/mnt/zorv/3.1"}).Exits(0);
  host.Expect({"scripts/nkstat.sh", "/mnt/zorv/3.1"})
      .Prints("/mnt/zorv/3.1: directory, owner admin:admin (1000:1000), mode 755, size 4096\n")
      .Exits(0);
}

// The mount and the share take effect on the system while the module waits
// for the programs that make them.
void CompleteSambaPublication(CannedServer& server) {
  // For both programs the order is the same: wait until it hangs, change the reading, then let it
  // end. If it ended first, the worker could read the old state and see its own work as failed.
  // ASSERT_TRUE leaves only this helper, not the calling test.
  ASSERT_TRUE(server.WaitForRun({"scripts/nkmount.sh", "mount", "/mnt/zorv/3.1"}));
  server.ShowMounted(1);
  server.host.EndHungPrograms(0);
  ASSERT_TRUE(server.WaitForRun(
      {"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"}));
  server.Reads({"scripts/nksmb.sh", "readconfig"}, kSmbConfWithShare);
  server.host.EndHungPrograms(0);
}

// Follows one request from the preview through mount, share and final report to the saved file.
// The golden files pin the exact order of the programs and documents.
TEST(ManagerRequests, RoadOfOneSambaRequest) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  // Without this link the disk has one partition, so reports and previews list volume 1 alone.
  server.tree.Remove("/dev/disk/by-slot/3-part2");
  // The expectations are in place before Start, because the start-up work already runs programs.
  // Clearing the records afterwards makes the indexes below count from the request.
  server.ExpectQuietSystem();
  ExpectSambaPublication(server);
  server.Start();
  server.host.ClearRecords();

  server.Send(kSambaRequest);
  // The preview arrives before the request call returns.
  auto preview = server.host.Documents();
  // Three documents come from the preview, and the last is the operation status. The preview
  // already shows the requested type, while location is still empty because nothing has been done
  // yet.
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_EQ(preview[1].kind, NK_KIND_DOCUMENT);
  EXPECT_NE(preview[1].text.find("<Volume ID=\"1\" Disk=\"3\" Name=\"/dev/vda1\" SizeGB=\"0\" "
                                 "Location=\"\" Type=\"1\"/>"),
            std::string::npos);
  EXPECT_EQ(preview[2].text,
            "<?xml ?><Zorv><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Status=\"7\" "
            "Disk=\"3\"/></NetworkStorage></Zorv>");

  CompleteSambaPublication(server);
  // Start accounts for the first finished piece of work, so the request is the second.
  ASSERT_TRUE(server.WaitForWork(2));
  server.Close();

  // A program run that no expectation covers would be recorded here, so this also shows that
  // nothing beyond the expected steps was tried.
  EXPECT_TRUE(server.host.Unexpected().empty());
  ExpectGolden("manager_road_samba_runs.txt", FormatRuns(server.host.Programs()));
  ExpectGolden("manager_road_samba_documents.txt", FormatDocuments(server.host.Documents()));
  // The last report is what networkstorage.xml keeps, without the password.
  std::string saved = testing::ReadText("networkstorage.xml");
  EXPECT_NE(saved.find("Location=\"disk3.1\" Type=\"1\" UserName=\"admin\" OplocksEnabled=\"1\""),
            std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("Password"), std::string::npos);
  // The host still gets the password in the document; only the copy saved on disk leaves it out.
  EXPECT_NE(server.host.Documents().back().text.find("Password=\"qwpt7319\""), std::string::npos);
}

// A check of a large filesystem can take an hour: the worker waits for it,
// the host's threads do not. A request meanwhile is answered at once from
// the published model and waits in the queue.
TEST(ManagerRequests, ALongFilesystemCheckHoldsTheWorkerOnly) {
  const Argv preen{"e2fsck", "-p", "/dev/disk/by-slot/3-part1"};
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  server.tree.Remove("/dev/disk/by-slot/3-part2");
  server.ExpectQuietSystem();
  ExpectSambaPublication(server, "dumpe2fs-flagged");
  server.host.Expect(preen).Prints("/mnt/zorv/3.1: 11/8192 files\n").Hangs();
  server.Start();
  server.host.ClearRecords();

  server.Send(kSambaRequest);
  ASSERT_TRUE(server.WaitForRun(preen));
  size_t documents = server.host.Documents().size();
  server.Send(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"9\" "
      "Type=\"1\"/></NetworkStorage></Zorv>");
  // The answer came before the call returned, and the request waits.
  EXPECT_EQ(server.host.Documents().size(), documents + 2);
  EXPECT_EQ(TheStorageManager().QueuedMessageCount(), 1u);
  EXPECT_TRUE(server.host.Logged(kLogProgress,
                                 "Checking the filesystem of volume 3.1 on /dev/vda1 before "
                                 "mounting it: its state is 'not clean with errors', 3 errors"));

  // The check ends (exit 1: repaired): the mount and the share follow, then
  // the queued request.
  server.host.EndHungPrograms(1 << 8);
  CompleteSambaPublication(server);
  ASSERT_TRUE(server.WaitForWork(3));
  server.Close();
  EXPECT_TRUE(server.host.Logged(
      kLogProgress, "The filesystem of volume 3.1 on /dev/vda1 was repaired by e2fsck -p"));
  EXPECT_TRUE(server.host.Logged(
      kLogFailure, "Invalid disk id '9', volume id '1' selected for storage configuration"));
  EXPECT_TRUE(server.host.Unexpected().empty());
}

// Programs that only read the system: what a request that changes nothing may
// run.
bool OnlyReads(const std::vector<Argv>& runs) {
  // Compares whole command lines, because the same scripts also write: networkstorage_nkfstab.sh
  // with read is accepted, with create it is not. lsblk is accepted with any arguments and service
  // only when its last argument is status.
  for (const Argv& argv : runs) {
    const std::string joined = FormatRuns({argv});
    bool read = joined == "[scripts/networkstorage_nkfstab.sh] [read]\n" ||
                joined == "[tgt-admin] [-s]\n" || joined == "[scripts/nksmb.sh] [readconfig]\n" ||
                joined == "[exportfs] [-v]\n" ||
                joined == "[scripts/targetsconfigurator.sh] [-r]\n" || argv[0] == "lsblk" ||
                (argv[0] == "service" && argv.back() == "status");
    // The first writing command is reported by name and ends the check, so the test output shows
    // what was run.
    if (!read) {
      ADD_FAILURE() << "not a reading: " << joined;
      return false;
    }
  }
  return true;
}

// The extra text goes directly behind the closing quote of Type, so it must start with a space.
// Type 2 with an address gives Type="2" AllowedAddress="...".
std::string VolumeRequest(int32_t type, const std::string& extra = std::string()) {
  return "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"" +
         std::to_string(type) + "\"" + extra + "/></NetworkStorage></Zorv>";
}

// Without a status this returns an empty string, so the caller's comparison fails instead of
// back() being called on an empty vector.
std::string LastStatus(const CannedServer& server) {
  auto statuses = server.host.Documents(NK_KIND_OPERATION_STATUS);
  return statuses.empty() ? std::string() : statuses.back().text;
}

TEST(ManagerRequests, IscsiWithoutAddressIsRefused) {
  for (const char* address : {"", " AllowedAddress=\"\""}) {
    CannedServer server;
    server.ExpectQuietSystem();
    server.Start();
    server.host.ClearRecords();
    server.Send(VolumeRequest(2, address));
    ASSERT_TRUE(server.WaitForWork(2));
    server.Close();
    // Announced in progress, then refused with its final status.
    auto statuses = server.host.Documents(NK_KIND_OPERATION_STATUS);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].text,
              "<?xml ?><Zorv><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Status=\"13\" "
              "Disk=\"3\"/></NetworkStorage></Zorv>");
    EXPECT_EQ(statuses[1].text,
              "<?xml ?><Zorv><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Status=\"-13\" "
              "Disk=\"3\"/></NetworkStorage></Zorv>");
    EXPECT_TRUE(
        server.host.Logged(50, "initiator address is required for configuring iscsi target"));
    EXPECT_TRUE(OnlyReads(server.host.Programs()));
    EXPECT_TRUE(server.host.Unexpected().empty());
  }
}

// A disk the last refresh found failing is read again before a request on
// it is judged: one that works again by then is not refused as failing.
TEST(ManagerRequests, ARequestOnADiskFoundFailingReadsItAgainFirst) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.tree.File("/sys/block/vda/device/state", "offline\n");
  server.Start();
  ASSERT_TRUE(server.host.Logged(
      75, "Disk /dev/vda in slot 3 is failing: the kernel has set its device offline"));
  server.tree.File("/sys/block/vda/device/state", "running\n");
  server.host.ClearRecords();
  ASSERT_TRUE(server.SendAndAwait(VolumeRequest(2)));
  server.Close();
  EXPECT_TRUE(server.host.Logged(25, "Disk /dev/vda in slot 3 works again"));
  EXPECT_FALSE(server.host.Logged(50, "is not published: its disk /dev/vda is failing"));
  EXPECT_TRUE(server.host.Logged(50, "initiator address is required for configuring iscsi target"));
  EXPECT_TRUE(OnlyReads(server.host.Programs()));
  EXPECT_TRUE(server.host.Unexpected().empty());
}

TEST(ManagerRequests, NfsWithoutExportfsIsIgnoredQuietly) {
  std::vector<std::string> programs = testing::RequiredPrograms();
  programs.pop_back();  // exportfs
  CannedServer server(programs);
  server.ExpectQuietSystem();
  server.Start();
  auto reports = server.host.Documents(NK_KIND_DOCUMENT);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().text.find("HasNFSSupport=\"0\""), std::string::npos);
  EXPECT_TRUE(server.host.Logged(50, "Required binary 'exportfs' not found"));

  server.host.ClearRecords();
  server.Send(VolumeRequest(4, " AllowedAddress=\"10.0.0.0/8\""));
  // The preview shows the requested type and address; its status is 0.
  auto preview = server.host.Documents(NK_KIND_DOCUMENT);
  ASSERT_EQ(preview.size(), 2u);
  EXPECT_NE(preview[1].text.find("Location=\"\" Type=\"4\" AllowedAddress=\"10.0.0.0/8\""),
            std::string::npos)
      << preview[1].text;
  ASSERT_TRUE(server.WaitForWork(2));
  server.Close();
  // Nothing is attempted, and the volume's outcome is reported: not exported.
  auto statuses = server.host.Documents(NK_KIND_OPERATION_STATUS);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0].text.find("<Volume ID=\"1\" Status=\"0\" Disk=\"3\"/>"), std::string::npos);
  EXPECT_NE(statuses[1].text.find("<Volume ID=\"1\" Status=\"-19\" Disk=\"3\"/>"),
            std::string::npos);
  EXPECT_TRUE(OnlyReads(server.host.Programs()));
  for (const auto& line : server.host.Logs()) EXPECT_LT(line.level, 50) << line.message;
}

// An NFS request whose client list the module refuses (none, or a client in
// a form it does not publish to) is refused before the volume is mounted or
// any file is written.
TEST(ManagerRequests, NfsWithARefusedClientListChangesNothing) {
  struct Case {
    const char* attribute;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"", "Failed to configure NFS share because ip address is not provided"},
      {" AllowedAddress=\"\"", "Failed to configure NFS share because ip address is not provided"},
      {" AllowedAddress=\"*\"", "Failed to configure NFS share: client '*' refused"},
      {" AllowedAddress=\"10.0.0.5, @cams\"", "Failed to configure NFS share: client '@cams'"},
      {" AllowedAddress=\"cam?.site.lan\"", "Failed to configure NFS share: client 'cam?.site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    CannedServer server;
    server.ExpectQuietSystem();
    server.Start();
    server.host.ClearRecords();
    server.Send(VolumeRequest(4, c.attribute));
    ASSERT_TRUE(server.WaitForWork(2));
    server.Close();
    EXPECT_NE(LastStatus(server).find("<Volume ID=\"1\" Status=\"-19\" Disk=\"3\"/>"),
              std::string::npos)
        << LastStatus(server);
    bool logged = false;
    for (const auto& line : server.host.Logs()) {
      logged = logged || (line.level == 50 && line.message.find(c.logged) == 0);
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(OnlyReads(server.host.Programs())) << "nothing mounted, nothing written";
    EXPECT_TRUE(server.host.Unexpected().empty());
  }
}

// Volume 1 exported over NFS while a share of the site points into it: the
// request to share it over Samba instead stops at the refused withdrawal,
// with no share written beside the export that stays.
TEST(ManagerRequests, SambaInsteadOfAnExportThatStaysWritesNothing) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  server.tree.Remove("/dev/disk/by-slot/3-part2");
  server.ExpectQuietSystem();
  server.tree.File("/proc/mounts",
                   "/dev/vdc / ext4 rw,relatime 0 0\n"
                   "/dev/vda1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n"
                   "/dev/vda1 /nfs3.1 ext4 rw,relatime 0 0\n");
  server.Reads({"scripts/networkstorage_nkfstab.sh", "read"},
               "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0\n"
               "/mnt/zorv/3.1 /nfs3.1 none bind,nofail 0 0\n");
  server.Reads({"exportfs", "-v"}, "/nfs3.1       \t10.0.0.5(rw,all_squash,no_subtree_check)\n");
  server.Reads({"scripts/nksmb.sh", "readconfig"},
               std::string(CannedServer::kSmbConf) + "[cams]\n   path = /mnt/zorv/3.1/cams\n");
  server.Start();
  server.host.ClearRecords();
  server.Send(VolumeRequest(1));
  ASSERT_TRUE(server.WaitForWork(2));
  server.Close();
  EXPECT_NE(LastStatus(server).find("<Volume ID=\"1\" Status=\"-20\" Disk=\"3\"/>"),
            std::string::npos)
      << LastStatus(server);
  EXPECT_TRUE(server.host.Logged(50,
                                 "nfs share '/nfs3.1' not removed and '/mnt/zorv/3.1' left "
                                 "mounted: also shared by samba share(s) cams"));
  EXPECT_TRUE(OnlyReads(server.host.Programs())) << "no share, no mount, no file written";
  EXPECT_TRUE(server.host.Unexpected().empty());
}

TEST(ManagerRequests, ServersMessageReadsTheSerialNumberWithoutPreview) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Start();
  server.host.ClearRecords();
  testing::WriteText("tavrin.xml", "<Tavrin><Other/><SerialNumber value=\"ZX-42Ab\"/></Tavrin>");
  server.Send("<Zorv Delta=\"0\"><Servers><Server ID=\"1\"/></Servers></Zorv>");
  ASSERT_TRUE(server.WaitForWork(2));
  EXPECT_TRUE(server.host.Documents().empty());
  EXPECT_TRUE(server.host.Programs().empty()) << "no refresh follows";
  {
    auto work = TheStorageManager().HoldWorkForTests();
    EXPECT_EQ(TheStorageManager().config.serialNumber, "zx-42ab");
  }
  // A file without the element, or none at all, keeps the number.
  for (const char* text : {"<Tavrin><SerialNumber/></Tavrin>", "<Tavrin", ""}) {
    testing::WriteText("tavrin.xml", text);
    ASSERT_TRUE(server.SendAndAwait("<Zorv Delta=\"0\"><Servers/></Zorv>"));
  }
  auto work = TheStorageManager().HoldWorkForTests();
  EXPECT_EQ(TheStorageManager().config.serialNumber, "zx-42ab");
}

TEST(ManagerRequests, UnusableMessagesAreDroppedOrIgnored) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Start();
  server.host.ClearRecords();
  server.Send("<Zorv Delta=\"1\"><NetworkStorage");  // does not parse: not even queued
  // Another module's message is queued without preview and changes nothing.
  ASSERT_TRUE(
      server.SendAndAwait("<Zorv Delta=\"1\"><NetworkStorage ID=\"17\"><Volume ID=\"1\" Disk=\"3\" "
                          "Type=\"1\"/></NetworkStorage></Zorv>"));
  EXPECT_TRUE(server.host.Documents().empty());
  EXPECT_TRUE(server.host.Programs().empty());

  // Unknown slots and volumes are refused by the worker.
  ASSERT_TRUE(server.SendAndAwait(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"8\" "
      "Type=\"1\"/><Volume ID=\"9\" Disk=\"3\" Type=\"1\"/></NetworkStorage></Zorv>"));
  server.Close();
  EXPECT_TRUE(server.host.Logged(
      50, "Invalid disk id '8', volume id '1' selected for storage configuration"));
  EXPECT_TRUE(server.host.Logged(50, "Invalid volumeid 9 for disk '/dev/vda'"));
  // Only slot 3 is known: the missing volume 9 gets a preview status, and
  // then its final status (the volume is unknown), slot 8 none.
  auto statuses = server.host.Documents(NK_KIND_OPERATION_STATUS);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0].text.find("<Volume ID=\"9\" Status=\"7\" Disk=\"3\"/>"), std::string::npos);
  EXPECT_NE(statuses[1].text.find("<Volume ID=\"9\" Status=\"-10\" Disk=\"3\"/>"),
            std::string::npos);
  EXPECT_TRUE(OnlyReads(server.host.Programs()));
  // Each message that is dropped or skipped says why.
  EXPECT_TRUE(server.host.Logged(50, "Request dropped: it is no XML document"));
  EXPECT_TRUE(server.host.Logged(
      50, "Request part skipped: its \"NetworkStorage\" ID '17' is not this module's (4456448)"));
}

// Every volume of a known disk that a request names gets a final status,
// whatever stops the request: the answer announced the work, and a host
// waits for its outcome.
TEST(ManagerRequests, EveryRequestedVolumeGetsAFinalStatus) {
  struct Case {
    const char* name;
    const char* volume;  // the "Volume" element
    const char* preview;
    const char* final;
    const char* logged;
  } cases[] = {
      {"iSCSI without an initiator address", "<Volume ID=\"1\" Disk=\"3\" Type=\"2\"/>",
       "<Volume ID=\"1\" Status=\"13\" Disk=\"3\"/>",
       "<Volume ID=\"1\" Status=\"-13\" Disk=\"3\"/>",
       "initiator address is required for configuring iscsi target"},
      {"a volume the disk does not have",
       "<Volume ID=\"4\" Disk=\"3\" Type=\"2\" "
       "AllowedAddress=\"10.0.0.5\"/>",
       "<Volume ID=\"4\" Status=\"13\" Disk=\"3\"/>",
       "<Volume ID=\"4\" Status=\"-10\" Disk=\"3\"/>", "Invalid volumeid 4 for disk '/dev/vda'"},
      {"a type the module does not publish", "<Volume ID=\"2\" Disk=\"3\" Type=\"3\"/>",
       "<Volume ID=\"2\" Status=\"0\" Disk=\"3\"/>", "<Volume ID=\"2\" Status=\"-10\" Disk=\"3\"/>",
       nullptr},
      {"a withdrawal of nothing", "<Volume ID=\"2\" Disk=\"3\" Type=\"0\"/>",
       "<Volume ID=\"2\" Status=\"0\" Disk=\"3\"/>", "<Volume ID=\"2\" Status=\"0\" Disk=\"3\"/>",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server;
    server.ExpectQuietSystem();
    server.Start();
    server.host.ClearRecords();
    ASSERT_TRUE(
        server.SendAndAwait(std::string("<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\">") +
                            c.volume + "</NetworkStorage></Zorv>"));
    server.Close();
    std::vector<std::string> statuses;
    for (const auto& document : server.host.Documents(NK_KIND_OPERATION_STATUS)) {
      size_t start = document.text.find("<Volume");
      statuses.push_back(document.text.substr(start, document.text.find("/>", start) + 2 - start));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{c.preview, c.final}));
    if (c.logged != nullptr) {
      EXPECT_TRUE(server.host.Logged(50, c.logged));
    }
    EXPECT_TRUE(OnlyReads(server.host.Programs()));
  }
}

// Rewriting smb.conf with these sections (no comments, no files to hand over).
void ExpectSambaWrite(
    testing::TestHost& host,
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>&
        sections) {
  // One complete rewrite of smb.conf. None of these expectations is marked Always and nothing
  // hangs, in contrast to ExpectSambaPublication, so this fits tests that need no change of
  // readings during the rewrite.
  for (const char* file :
       {"/etc/samba/smb.conf", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf.bak"}) {
    host.Expect({"scripts/nkstat.sh", file}).Exits(1);
  }
  host.Expect({"scripts/nksmb.sh", "readcomments"}).Exits(0);
  host.Expect({"scripts/nksmb.sh", "create"}).Exits(0);
  // Entries follow their own section, and an addentry call carries no section name. Its place in
  // the sequence is what ties an entry to a section.
  for (const auto& section : sections) {
    host.Expect({"scripts/nksmb.sh", "addsection", section.first}).Exits(0);
    for (const auto& entry : section.second) {
      host.Expect({"scripts/nksmb.sh", "addentry", entry.first, entry.second}).Exits(0);
    }
  }
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"})
      .Exits(0);
  host.Expect({"scripts/nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"})
      .Exits(0);
}

TEST(ManagerRequests, GlobalWithOnlySambaEmptiesTheTgtSettingsToo) {
  CannedServer server;
  server.ExpectQuietSystem();
  server.Start();
  server.host.ClearRecords();
  server.Send(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Global><tgt><Set "
      "Name=\"MaxRecvDataSegmentLength\" Value=\"8192\"/></tgt></Global></NetworkStorage></Zorv>");
  server.Send(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Global><Samba><Set Name=\"workgroup\" "
      "Value=\"OLD\"/><Set Name=\"workgroup\" Value=\"ARCHIVE\"/><Set Name=\"acl\" "
      "Value=\"no\"/><Set Name=\"nameless\"/></Samba></Global></NetworkStorage></Zorv>");
  ASSERT_TRUE(server.WaitForWork(3));
  {
    auto work = TheStorageManager().HoldWorkForTests();
    EXPECT_TRUE(TheStorageManager().config.tgtCustomGlobals.empty());
    EXPECT_EQ(TheStorageManager().config.sambaCustomGlobals,
              (StringMap{{"acl", "no"}, {"workgroup", "ARCHIVE"}}));
    EXPECT_TRUE(TheStorageManager().updateGlobalPending);
  }
  EXPECT_TRUE(OnlyReads(server.host.Programs())) << "the settings wait for the next refresh";

  // The next refresh applies them, although nothing else changed.
  testing::TestHost& host = server.host;
  host.Expect({"scripts/targetsconfigurator.sh", "-c"}).Exits(0);
  host.Expect({"scripts/targetsconfigurator.sh", "-m"}).Exits(0);
  host.ExpectCapture("service-tgt-restart");
  host.ExpectCapture("tgt-admin-update-all");
  ExpectSambaWrite(host, {{"global", {{"acl", "no"}, {"workgroup", "ARCHIVE"}}}});
  // Once that refresh is under way, no other may follow it before Close,
  // however long this thread waits to be scheduled again.
  host.ExpectCapture("service-smbd-restart").Does([] {
    StorageManager::SetIdlePeriodForTests(std::chrono::hours(1));
  });
  host.ClearRecords();
  StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(20));
  server.Send("<Zorv Delta=\"7\"/>");  // wakes the worker into the short quiet time
  ASSERT_TRUE(server.WaitForWork(5));
  server.Close();
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(25, "custom tgt global settings applied successfully"));
  EXPECT_TRUE(host.Logged(25, "custom samba global settings applied successfully"));
  ExpectGolden("manager_global_samba_only_runs.txt", FormatRuns(host.Programs()));
  EXPECT_EQ(host.Documents(NK_KIND_DOCUMENT).size(), 2u) << "the update is reported";
  auto work = TheStorageManager().HoldWorkForTests();
  EXPECT_FALSE(TheStorageManager().updateGlobalPending);
}

// The count is passed on as it is, including zero and negative values, so the tests of the limits
// can use it too.
std::string RepartitionRequest(int32_t count) {
  return "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Volumes=\"" +
         std::to_string(count) + "\"/></NetworkStorage></Zorv>";
}

// Repartitioning a disk into as many volumes as it has withdraws every
// publication and keeps the partitions. While it runs, configuration
// requests are dropped.
TEST(ManagerRequests, RepartitionResetsEveryVolumeFirst) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  server.tree.Remove("/dev/disk/by-slot/3-part2");
  server.ExpectQuietSystem();
  ExpectSambaPublication(server);
  server.Start();
  server.Send(kSambaRequest);
  CompleteSambaPublication(server);
  ASSERT_TRUE(server.WaitForWork(2));

  testing::TestHost& host = server.host;
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Hangs();
  ExpectSambaWrite(
      host, {{"global", {{"workgroup", "WORKGROUP"}, {"server role", "standalone server"}}}});
  // Every line of the share's mount point goes.
  host.Expect({"scripts/networkstorage_nkfstab.sh", "withdraw", "/mnt/zorv/3.1"}).Exits(0);
  host.ClearRecords();
  server.Send(RepartitionRequest(1));
  ASSERT_TRUE(server.WaitForRun({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}));
  size_t documents = host.Documents().size();
  server.Send(VolumeRequest(2, " AllowedAddress=\"iqn.1993-08.org.debian:01:host\""));
  EXPECT_EQ(host.Documents().size(), documents) << "dropped while the disk is repartitioned";
  server.tree.File("/proc/mounts", "/dev/vdc / ext4 rw,relatime 0 0\n");
  server.Reads({"scripts/networkstorage_nkfstab.sh", "read"}, "");
  server.Reads({"scripts/nksmb.sh", "readconfig"}, CannedServer::kSmbConf);
  host.EndHungPrograms(0);
  ASSERT_TRUE(server.WaitForWork(3));
  server.Close();

  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(25, "samba share on '/dev/vda' removed successfully"));
  EXPECT_TRUE(host.Logged(25, "disk '/dev/vda' deep repartitioning was not required"));
  ExpectGolden("manager_repartition_resets_runs.txt", FormatRuns(host.Programs()));
  ExpectGolden("manager_repartition_resets_documents.txt", FormatDocuments(host.Documents()));
  EXPECT_EQ(TheStorageManager().workDone.load(), 3u) << "the dropped request was never queued";
}

TEST(ManagerRequests, RepartitionOutsideTheLimitsIsRefused) {
  for (int32_t count : {0, 2, -1}) {
    SCOPED_TRACE(count);
    CannedServer server;
    if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
    server.ExpectQuietSystem();
    server.Start();
    server.host.ClearRecords();
    server.Send(RepartitionRequest(count));
    ASSERT_TRUE(server.WaitForWork(2));
    server.Close();
    EXPECT_TRUE(server.host.Logged(
        75, "Disk '/dev/vda' : Number of partitions '" + std::to_string(count) +
                "' is not within allowed range (min,max) (1,1) or is not a positive integer "
                "number"));
    auto statuses = server.host.Documents(NK_KIND_OPERATION_STATUS);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_NE(statuses[0].text.find("<Disk ID=\"3\" Status=\"5\"/>"), std::string::npos);
    EXPECT_NE(statuses[1].text.find("<Disk ID=\"3\" Status=\"-5\"/>"), std::string::npos);
    // Neither the answer nor a refused repartition runs a program: no refresh
    // follows it.
    EXPECT_EQ(FormatRuns(server.host.Programs()), "");
  }
}

TEST(ManagerRequests, RepartitionUnmountsAndCreatesThePartitions) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  testing::CountedPauses pauses;
  // An 8 GiB disk: the captured listing of the two partitions with the size
  // of the disk raised.
  std::string listing =
      testing::ReadFile(testing::CaptureDirectory() + "/lsblk-two-parts-settled.stdout");
  listing.replace(listing.find("1073741824"), 10, "8589934592");
  server.host.Expect({"lsblk", "-bnr", "-o", testing::kLsblkColumns, "/dev/vda"})
      .Prints(listing)
      .Exits(0)
      .Always();
  server.ExpectQuietSystem();
  server.tree.File("/proc/mounts",
                   "/dev/vdc / ext4 rw,relatime 0 0\n"
                   "/dev/vda1 /mnt/zorv/3.1 ext4 rw,relatime 0 0\n"
                   "/dev/vda2 /mnt/zorv/3.2 ext4 rw,relatime 0 0\n");
  server.Start();

  testing::TestHost& host = server.host;
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0).Does([&server] {
    server.tree.File(
        "/proc/mounts",
        "/dev/vdc / ext4 rw,relatime 0 0\n/dev/vda2 /mnt/zorv/3.2 ext4 rw,relatime 0 0\n");
  });
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.2"}).Exits(0).Does([&server] {
    server.tree.File("/proc/mounts", "/dev/vdc / ext4 rw,relatime 0 0\n");
  });
  host.Expect({"parted", "-sm", "/dev/vda", "mklabel", "gpt"})
      .ReplaysCapture("parted-mklabel")
      .Hangs();
  host.Expect({"parted", "-sm", "/dev/vda", "mkpart", "primary", "1048576B", "7515144191B"})
      .Exits(0);
  host.Expect({"scripts/rmfs.sh", "/dev/disk/by-slot/3-part1"}).Exits(0);
  host.ClearRecords();
  server.Send(RepartitionRequest(1));
  ASSERT_TRUE(server.WaitForRun({"parted", "-sm", "/dev/vda", "mklabel", "gpt"}));
  // A request while the repartition runs is dropped, and the log says why.
  size_t answers = host.Documents().size();
  server.Send(
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" "
      "Type=\"1\"/></NetworkStorage></Zorv>");
  EXPECT_EQ(host.Documents().size(), answers);
  EXPECT_TRUE(host.Logged(50, "Request dropped: a repartition is running"));
  server.tree.Remove("/dev/disk/by-slot/3-part2");
  server.tree.File("/proc/mounts", "/dev/vdc / ext4 rw,relatime 0 0\n");
  host.EndHungPrograms(0);
  ASSERT_TRUE(server.WaitForWork(2));
  server.Close();

  EXPECT_TRUE(host.Unexpected().empty());
  // Each volume's mount goes with the withdrawal of what stands under its
  // names, before the partitions are made.
  EXPECT_TRUE(
      host.Logged(25, "'/mnt/zorv/3.1' under the names of volume 3.1 (/dev/vda1) unmounted"));
  EXPECT_TRUE(
      host.Logged(25, "'/mnt/zorv/3.2' under the names of volume 3.2 (/dev/vda2) unmounted"));
  EXPECT_TRUE(host.Logged(25, "disk '/dev/vda' repartitioning completed successfully"));
  ExpectGolden("manager_repartition_create_runs.txt", FormatRuns(host.Programs()));
  auto statuses = host.Documents(NK_KIND_OPERATION_STATUS);
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back().text.find("<Disk ID=\"3\" Status=\"0\"/>"), std::string::npos);
  auto reports = host.Documents(NK_KIND_DOCUMENT);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().text.find("Volumes=\"1\"/><Volume ID=\"1\""), std::string::npos)
      << reports.back().text;
}

}  // namespace
}  // namespace nk

namespace nk {
namespace {

// The refresh after the first reset finds that the second partition's link
// has gone: the volume map is rebuilt while the resets still walk the numbers
// collected before the first one.
TEST(ManagerRepartition, ResetsWalkTheVolumesCollectedFirst) {
  CannedServer server;
  if (!server.blockNodes) GTEST_SKIP() << "cannot make block device nodes here";
  server.ExpectQuietSystem();
  server.tree.Remove("/dev/disk/by-slot/3-part2");
  testing::TestHost& host = server.host;
  host.Expect({"scripts/nkmount.sh", "umount", "/mnt/zorv/3.1"}).Exits(0);
  ExpectSambaWrite(
      host, {{"global", {{"workgroup", "WORKGROUP"}}}, {"disk3.2", {{"path", "/mnt/zorv/3.2"}}}});
  host.Expect({"scripts/networkstorage_nkfstab.sh", "create"}).Exits(0);
  host.Expect({"scripts/networkstorage_nkfstab.sh", "rename", "/etc/fstab.nk", "/etc/fstab"})
      .Exits(0);

  StorageManager manager;
  Disk& disk = testing::PrepareSlotDisk(manager);
  CSystemConfig& config = manager.config;
  for (int32_t number : {1, 2}) {
    Volume& volume = disk.volumes[number];
    volume.type = kVolumeSamba;
    volume.location = "disk3." + std::to_string(number);
    IniSection share;
    share.name = volume.location;
    share.entries = {{"path", volume.mountPath}};
    config.sambaSections.push_back(share);
    Mount mount;
    mount.device = volume.device;
    mount.mountPath = volume.mountPath;
    mount.type = "ext4";
    mount.state = kUnchanged;
    config.mounts.push_back(mount);
  }

  manager.RepartitionDisk(3, 2);
  EXPECT_TRUE(host.Unexpected().empty());
  EXPECT_TRUE(host.Logged(25, "samba share on '/dev/vda' removed successfully"));
  EXPECT_TRUE(host.Logged(50, "Invalid volumeid 2 for disk '/dev/vda'"));
  EXPECT_TRUE(host.Logged(50, "Cannot reset partition 2 for disk '/dev/vda'"));
  EXPECT_FALSE(host.Logged(25, "repartitioning completed"));
  ASSERT_EQ(disk.volumes.size(), 1u);
  auto statuses = host.Documents(NK_KIND_OPERATION_STATUS);
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back().text.find("<Disk ID=\"3\" Status=\"-5\"/>"), std::string::npos);
  for (const Argv& argv : host.Programs()) EXPECT_NE(argv[0], "parted");
}

}  // namespace
}  // namespace nk
