// The examples of docs/*.md are the documents the module really sends and
// accepts: each example is compared with what the module's own code builds,
// or is fed to the module and its effect checked.
//
// An example is the fenced block that follows a line
// "<!-- example: NAME -->". Sent documents are compared after both sides are
// printed compactly, as the host receives them.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <string>

#include "host/host_interface.h"
#include "host/host_link.h"
#include "manager/module_settings.h"
#include "manager/operation_status.h"
#include "manager/slot_states.h"
#include "manager/storage_manager.h"
#include "module_version.h"
#include "operations/disk_identity.h"
#include "operations/share_password.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace {

// Holds the documentation to the code in both directions. DocsExample cuts the fenced block that
// follows a marker line out of a docs file, each line ending in a newline, so file examples can be
// compared character by character. For what the module sends or saves, a test sets up the model by
// hand, runs the module's code and compares what the test host or the working directory received.
// For what the module accepts, the example becomes a message or a file, and the test checks the
// resulting fields, logs and programs run. The test host is created before the module code under
// test runs.
std::string DocsExample(const std::string& file, const std::string& name) {
  std::ifstream in(std::string(NK_SOURCE_DIR) + "/docs/" + file);
  EXPECT_TRUE(in) << "cannot read docs/" << file;
  std::string line;
  const std::string marker = "<!-- example: " + name + " -->";
  while (std::getline(in, line) && line != marker) {
  }
  // The loop above ends on the marker or at the end of the file, and line tells which. The marker
  // has to fill its line exactly, without indentation or trailing blanks.
  EXPECT_EQ(line, marker) << "docs/" << file << " has no example " << name;
  // Only the first three characters count here, so an opening fence may name a language, as in
  // ```xml. The closing fence below must be exactly three backquotes.
  while (std::getline(in, line) && line.compare(0, 3, "```") != 0) {
  }
  std::string text;
  while (std::getline(in, line) && line != "```") text += line + "\n";
  return text;
}

// The document as the module prints it for the host.
std::string Compact(const std::string& xml) {
  tinyxml2::XMLDocument document;
  EXPECT_EQ(document.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
  return PrintCompact(document);
}

// The document as the docs show it.
std::string Indented(const std::string& xml) {
  tinyxml2::XMLDocument document;
  // The result only feeds a failure message, so text that does not parse is shown as it is.
  if (document.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) return xml;
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return printer.CStr();
}

// Only the example is reprinted. The sent text is compared as it stands, so a change in how the
// module prints a document fails as well as a change in its content, the order of attributes
// included.
void ExpectSameDocument(const std::string& sent, const std::string& example) {
  EXPECT_EQ(sent, Compact(example)) << "the module sends:\n" << Indented(sent);
}

ReplyBlock Reply() {
  ReplyBlock reply;
  // Clears the whole block, so that Open never meets leftover stack contents in it.
  std::memset(&reply, 0, sizeof reply);
  return reply;
}

TEST(DocsExamples, ModuleInformationIsWhatOpenSends) {
  testing::TestHost host;
  ReplyBlock reply = Reply();
  Open(nullptr, &reply);
  auto documents = host.Documents(NK_KIND_DOCUMENT);
  ASSERT_EQ(documents.size(), 1u);
  // The example shows some build version; the module sends its own.
  std::string example = DocsExample("documents.md", "module-information");
  tinyxml2::XMLDocument parsed;
  ASSERT_EQ(parsed.Parse(example.c_str()), tinyxml2::XML_SUCCESS);
  tinyxml2::XMLElement* module =
      parsed.FirstChildElement("Zorv")->FirstChildElement("Modules")->FirstChildElement("Module");
  ASSERT_NE(module, nullptr);
  module->SetAttribute("Version", NK_MODULE_VERSION);
  ExpectSameDocument(documents[0].text, PrintCompact(parsed));
}

TEST(DocsExamples, PerOperationStatusesAreWhatSendStatusSends) {
  testing::TestHost host;
  Disk disk;
  disk.slot = 3;
  disk.device = "/dev/sdb";
  // The volume 2 with false has to give the in-progress volume example, and -1 with true the final
  // disk example. The checks below rely on the documents arriving in the order of these calls.
  SendStatus(disk, -6, false, 2);
  SendStatus(disk, -5, true, -1);
  auto documents = host.Documents(NK_KIND_OPERATION_STATUS);
  ASSERT_EQ(documents.size(), 2u);
  ExpectSameDocument(documents[0].text, DocsExample("documents.md", "status-volume-in-progress"));
  ExpectSameDocument(documents[1].text, DocsExample("documents.md", "status-disk-final"));
}

// A server with one 16 TB disk in slot 3 split into four volumes, one of each
// kind of publication.
void FillServer(StorageManager& manager) {
  // The section disk3.1 belongs to volume 1 below: its name equals that volume's location, its
  // path the mountPath and its valid user the userName. Change them together.
  manager.config.sambaSections = {
      {kUnchanged,
       "global",
       {{"workgroup", "WORKGROUP"}, {"server string", "archive storage"}, {"security", "user"}}},
      {kUnchanged, "disk3.1", {{"path", "/mnt/zorv/3.1"}, {"valid users", "admin"}}}};
  manager.config.requiredBinaries = {{"exportfs", "", true, false}};
  Disk& disk = manager.disks[3];
  disk.device = "/dev/sdb";
  disk.state = kUnchanged;
  disk.slot = 3;
  disk.sizeGiB = 14902;
  disk.minVolumes = 1;
  disk.maxVolumes = 4;
  // Gives all four volumes the same plain, unpublished start; 4 * 3725 = 14900 GiB fits the disk's
  // 14902. Volumes 1 to 3 are then turned into publications below, and volume 4 stays as
  // kVolumeNone.
  for (int32_t v = 1; v <= 4; ++v) {
    Volume& volume = disk.volumes[v];
    volume.device = "/dev/sdb" + std::to_string(v);
    volume.fsType = "ext4";
    volume.label = "/mnt/zorv/3." + std::to_string(v);
    volume.sizeGiB = 3725;
    volume.type = kVolumeNone;
  }
  Volume& samba = disk.volumes[1];
  samba.type = kVolumeSamba;
  samba.mountPath = "/mnt/zorv/3.1";
  samba.location = "disk3.1";
  samba.userName = "admin";
  samba.password = DefaultSharePassword();
  Volume& nfs = disk.volumes[2];
  nfs.type = kVolumeNfs;
  nfs.mountPath = "/nfs3.2";
  nfs.location = "/nfs3.2";
  nfs.allowedAddress = "10.0.0.5,10.0.1.0/24";
  Volume& iscsi = disk.volumes[3];
  iscsi.type = kVolumeIscsi;
  // The loop gave this volume a file system and a label too; the iSCSI volume of the example has
  // neither, so both are emptied again.
  iscsi.fsType.clear();
  iscsi.label.clear();
  iscsi.location = "iqn.vozizoduvivod:disk3.vol3.nv2019a0042";
  iscsi.allowedAddress = "10.0.0.7";
}

// Scripts the answer to the reading of the iSCSI targets, for as many runs as the module makes.
// The target name, the partition 3-part3 and the initiator address describe volume 3 of
// FillServer, so the two have to change together. Call it before the manager first reads the
// targets.
void ExpectTargetsReading(testing::TestHost& host) {
  host.Expect({"scripts/targetsconfigurator.sh", "-r"})
      .Prints(
          "default-driver iscsi\nMaxRecvDataSegmentLength=262144\nMaxXmitDataSegmentLength="
          "262144\n\n<target iqn.vozizoduvivod:disk3.vol3.nv2019a0042>\n    backing-store "
          "/dev/disk/by-slot/3-part3\n    initiator-address 10.0.0.7\n</target>\n")
      .Exits(0)
      .Always();
}

TEST(DocsExamples, FullStatusAndSavedFileAreWhatTheModuleBuilds) {
  testing::WorkingDirectory directory;
  testing::TestHost host;
  ExpectTargetsReading(host);
  StorageManager manager;
  FillServer(manager);
  tinyxml2::XMLDocument document;
  // The document filled here is not looked at: the test compares the text that reached the host
  // and the file that the same call left in the working directory.
  manager.BuildStatus(document);
  auto documents = host.Documents(NK_KIND_DOCUMENT);
  ASSERT_EQ(documents.size(), 1u);
  ExpectSameDocument(documents[0].text, DocsExample("documents.md", "full-status"));
  std::string saved = testing::ReadText("networkstorage.xml");
  EXPECT_EQ(saved, DocsExample("documents.md", "networkstorage.xml")) << "the module saves:\n"
                                                                      << saved;
  EXPECT_TRUE(host.Unexpected().empty());
}

TEST(DocsExamples, ConfigurationRequestIsPreviewedAndCarriedOut) {
  std::string request = DocsExample("documents.md", "configuration-request");
  {
    // The preview: the requested types at once, then one status per volume.
    testing::WorkingDirectory directory;
    testing::TestHost host;
    ExpectTargetsReading(host);
    StorageManager manager;
    FillServer(manager);
    // Takes the publications out of the model, so that the types in the preview can only come from
    // the request. It is also why the expected volumes below have an empty Location.
    for (auto& entry : manager.disks[3].volumes) {
      entry.second.type = kVolumeNone;
      entry.second.location.clear();
    }
    // The answer shows what the worker's last step read and left.
    manager.config.RefreshTgtGlobalSettings();
    // Has to come after the changes above, since HandleMessage answers from the model as last
    // published.
    manager.PublishModel();
    // The refresh above has already run programs, so the count is taken here and only a run made
    // by HandleMessage itself would raise it.
    size_t readings = host.Programs().size();
    manager.HandleMessage(request.data(), static_cast<int32_t>(request.size()));
    EXPECT_EQ(host.Programs().size(), readings) << "the answer runs no program";
    // The full status as usual, then the preview, then the statuses.
    auto documents = host.Documents();
    // One full status, one preview and three volume statuses make five. The loop below therefore
    // finds the status of volume i + 1 at index i + 2.
    ASSERT_EQ(documents.size(), 5u);
    EXPECT_EQ(documents[1].kind, NK_KIND_DOCUMENT);
    EXPECT_NE(documents[1].text.find("<Volume ID=\"1\" Disk=\"3\" Name=\"/dev/sdb1\" "
                                     "SizeGB=\"3725\" Location=\"\" Type=\"1\"/>"),
              std::string::npos)
        << documents[1].text;
    EXPECT_NE(documents[1].text.find("<Volume ID=\"2\" Disk=\"3\" Name=\"/dev/sdb2\" "
                                     "SizeGB=\"3725\" Location=\"\" Type=\"4\" "
                                     "AllowedAddress=\"10.0.0.5, 10.0.1.0/24\"/>"),
              std::string::npos)
        << documents[1].text;
    const char* statuses[] = {"<Volume ID=\"1\" Status=\"7\" Disk=\"3\"/>",
                              "<Volume ID=\"2\" Status=\"0\" Disk=\"3\"/>",
                              "<Volume ID=\"3\" Status=\"13\" Disk=\"3\"/>"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(documents[i + 2].kind, NK_KIND_OPERATION_STATUS);
      EXPECT_EQ(documents[i + 2].text,
                std::string("<?xml ?><Zorv><NetworkStorage ID=\"4456448\">") + statuses[i] +
                    "</NetworkStorage></Zorv>");
    }
    // HandleMessage only answered; the request itself still waits in the queue for ProcessMessage.
    EXPECT_EQ(manager.QueuedMessageCount(), 1u);
  }
  {
    // Carried out on a server without those disks: every element reaches its
    // handler with the values of the example, and nothing runs.
    testing::TestHost host;
    StorageManager manager;
    // The result is true although none of the requested disks exists: a missing disk or volume is
    // logged and the rest of the request is still handled, which is how the global parameters
    // below get through.
    EXPECT_TRUE(manager.ProcessMessage(request));
    EXPECT_TRUE(host.Logged(75, "Disk '2' selected for repartitioning not found"));
    for (int v = 1; v <= 3; ++v) {
      EXPECT_TRUE(host.Logged(50, "Invalid disk id '3', volume id '" + std::to_string(v) +
                                      "' selected for storage configuration"));
    }
    EXPECT_TRUE(manager.updateGlobalPending);
    EXPECT_EQ(manager.config.sambaCustomGlobals, (StringMap{{"workgroup", "ARCHIVE"}}));
    EXPECT_EQ(manager.config.tgtCustomGlobals, (StringMap{{"MaxRecvDataSegmentLength", "262144"}}));
    EXPECT_TRUE(host.Programs().empty());
  }
}

TEST(DocsExamples, SerialNumberRequestReadsTavrinXml) {
  testing::WorkingDirectory directory;
  testing::WriteText("tavrin.xml", DocsExample("documents.md", "tavrin.xml"));
  testing::TestHost host;
  StorageManager manager;
  std::string request = DocsExample("documents.md", "serial-number-request");
  manager.HandleMessage(request.data(), static_cast<int32_t>(request.size()));
  EXPECT_TRUE(host.Documents().empty());
  // Does the worker's part by hand: HandleMessage has only queued the request, and tavrin.xml
  // gives its number when ProcessMessage handles the message.
  std::list<std::string> messages = manager.TakePendingMessages();
  ASSERT_EQ(messages.size(), 1u);
  manager.ProcessMessage(messages.front());
  EXPECT_EQ(manager.config.serialNumber, "nv2019a0042");
}

TEST(DocsExamples, PreparedConfigurationFileIsTakenBack) {
  testing::WorkingDirectory directory;
  testing::WriteText("networkstorage.xml",
                     DocsExample("documents.md", "prepared-networkstorage.xml"));
  testing::TestHost host;
  StorageManager manager;
  manager.LoadConfig();
  // The file counts as a usable configuration, so no defaults are to be restored, while its global
  // parameters are marked as still to be applied.
  EXPECT_FALSE(manager.restoreDefaultsPending);
  EXPECT_TRUE(manager.updateGlobalPending);
  EXPECT_EQ(manager.config.tgtCustomGlobals, (StringMap{{"MaxRecvDataSegmentLength", "262144"}}));
  EXPECT_EQ(manager.config.sambaCustomGlobals,
            (StringMap{{"server string", "archive storage"}, {"workgroup", "ARCHIVE"}}));
}

TEST(DocsExamples, SettingsFileSetsTheSharePassword) {
  testing::WorkingDirectory directory;
  testing::WriteText(kSettingsFileName, DocsExample("settings.md", "networkstorage.ini"));
  testing::TestHost host;
  // The default password is shared by the whole process, and FillServer uses it in other tests. It
  // is put back below even after a failed check, since EXPECT_EQ does not leave the test.
  const std::string previous = DefaultSharePassword();
  LoadModuleSettings();
  EXPECT_EQ(DefaultSharePassword(), "Archive-2026");
  SetDefaultSharePassword(previous);
  // The password must not appear in any log line, whatever the level.
  for (const auto& line : host.Logs()) {
    EXPECT_EQ(line.message.find("Archive-2026"), std::string::npos) << line.message;
  }
}

TEST(DocsExamples, DefaultGlobalParametersAreTheModuleDefaults) {
  CSystemConfig config;
  std::string tgt;
  // The text follows the container's own order, so the docs have to list the parameters in that
  // order too. The tgt lines have no blanks around the equals sign, the Samba lines below do.
  for (const auto& entry : config.tgtDefaults) tgt += entry.first + "=" + entry.second + "\n";
  EXPECT_EQ(DocsExample("settings.md", "tgt-defaults"), tgt);
  std::string samba = "[global]\n";
  for (const auto& entry : config.sambaDefaults) {
    samba += entry.first + " = " + entry.second + "\n";
  }
  EXPECT_EQ(DocsExample("settings.md", "samba-defaults"), samba);
}

// networkstorage-disks.xml is what the module keeps of a slot's disk, and
// read back at start-up it tells that disk again (its LUN's content aside).
TEST(DocsExamples, DiskIdentitiesFileIsWhatTheModuleKeeps) {
  testing::WorkingDirectory directory;
  testing::SystemTree tree;
  testing::TestHost host;
  DiskIdentity identity;
  identity.serial = "QM00003";
  // Partition 1 is known by its file system's UUID. Partition 2 has none and is listed as raw,
  // which matters when its content changes below.
  identity.filesystems = {{1, "55b05614-fc7a-4e2f-8349-776805a3bccb"}, {2, ""}};
  identity.raw = {2};
  CSlotStates kept;
  kept.TakeAsJudged(3, "/dev/sdb", identity);
  kept.SaveIfChanged(kDiskIdentityFileName);
  EXPECT_EQ(testing::ReadText(kDiskIdentityFileName),
            DocsExample("system-files.md", "networkstorage-disks.xml"));

  // A second object that knows only what the file tells, as after a restart of the module.
  CSlotStates slots;
  slots.BeginSession();
  slots.Load(kDiskIdentityFileName);
  // The same serial now turns up as /dev/sdc instead of /dev/sdb, so the disk has to be recognised
  // without the help of its device name.
  tree.File("/sys/block/sdc/device/wwid", "QM00003\n");
  Disk disk;
  disk.slot = 3;
  disk.device = "/dev/sdc";
  disk.volumes[1].uuid = "55b05614-fc7a-4e2f-8349-776805a3bccb";
  disk.volumes[2].uuid = "0d7a1c2e-0000-4000-8000-00000000beef";  // the initiator formatted it
  disk.listedPartitions = 2;
  bool left = false;
  EXPECT_TRUE(slots.Seen(3, disk.device, left));
  // Partition 1 still has its UUID. The new UUID on partition 2 does not make this another disk,
  // because that partition was kept as raw.
  EXPECT_TRUE(slots.Judge(disk));
  EXPECT_TRUE(
      host.Logged(0, "Disk /dev/sdc in slot 3 is the disk it held when the module last ran"));
  EXPECT_TRUE(host.Programs().empty());
}

// The module's sources with adjacent string literals joined and escaped
// quotes plain, so that a message reads as the log shows it.
std::string ModuleSources() {
  std::string text;
  for (const char* folder : {"host", "ipc", "manager", "operations", "sysconfig"}) {
    boost::filesystem::path dir = boost::filesystem::path(NK_SOURCE_DIR) / folder;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
      // Only .cpp files directly in these folders are read; a message written in a header would
      // not be found.
      if (entry.path().extension() != ".cpp") continue;
      std::ifstream in(entry.path().string());
      text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // Joins a literal that goes on in the next line: "Failed to " followed by "execute" on a line of
  // its own becomes "Failed to execute".
  text = boost::regex_replace(text, boost::regex("\"\\s*\\n\\s*\""), "");
  return boost::regex_replace(text, boost::regex("\\\\\""), "\"");
}

TEST(DocsExamples, TroubleshootingNamesMessagesTheModuleLogs) {
  const std::string sources = ModuleSources();
  std::ifstream in(std::string(NK_SOURCE_DIR) + "/docs/troubleshooting.md");
  ASSERT_TRUE(in);
  std::string line;
  size_t messages = 0;
  const boost::regex quoted("`([^`]+)`");
  while (std::getline(in, line)) {
    // Only table rows start this way; prose and a separator row such as |---| are passed over.
    if (line.compare(0, 2, "| ") != 0) continue;
    // Cuts out the first cell. In "| `Disk not found` | cause |" the next separator is at 18, so
    // 18 - 2 = 16 characters are taken from position 2. Without a second separator the rest of the
    // line is taken.
    std::string first = line.substr(2, line.find(" | ", 2) - 2);
    for (boost::sregex_iterator it(first.begin(), first.end(), quoted), end; it != end; ++it) {
      std::string message = (*it)[1];
      if (message.find(' ') == std::string::npos) continue;  // a name, not a message
      ++messages;
      // The quoted text has to stand unbroken in the sources, so the docs can quote only the fixed
      // part of a message that has values put into it.
      EXPECT_NE(sources.find(message), std::string::npos) << "no module message: " << message;
    }
  }
  // Without this the test would pass unnoticed if the table changed its layout and no message was
  // found any more.
  EXPECT_GT(messages, 0u);
}

}  // namespace
}  // namespace nk
