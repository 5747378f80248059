// networkstorage.xml: what start-up takes back, the backup fallback, and
// saves that survive failures and crashes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "host/host_interface.h"
#include "manager/storage_manager.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace {

using testing::Exists;
using testing::ReadText;
using testing::TestHost;
using testing::WorkingDirectory;
using testing::WriteText;

// Checks how the manager loads and saves its XML files. Loading takes back pending actions and
// custom globals and falls back to the .bak file when the main one does not parse. Saving goes
// through a .pending file and moves the old file aside to .bak before the swap, so an interrupted
// save must not cost the target. Tests use relative names inside a WorkingDirectory, and the last
// one kills real child processes in mid-save.
tinyxml2::XMLDocument* Parsed(tinyxml2::XMLDocument& document, const char* text) {
  EXPECT_EQ(document.Parse(text), tinyxml2::XML_SUCCESS) << text;
  return &document;
}

// Mixes usable and unusable settings. For the repeated name the first value, 262144, wins over
// 8192; entries lacking a name or a value are skipped, and the Set outside Global is ignored. That
// leaves one tgt and one Samba setting.
const char kStatusWithGlobals[] =
    "<?xml ?><Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\" RestoreDefault=\"0\" "
    "UpdateGlobal=\"1\"><Global><tgt><Set Name=\"MaxRecvDataSegmentLength\" Value=\"262144\"/>"
    "<Set Name=\"MaxRecvDataSegmentLength\" Value=\"8192\"/><Set Name=\"NoValue\"/>"
    "<Set Value=\"no name\"/></tgt><Samba><Set Name=\"workgroup\" Value=\"ARCHIVE\"/>"
    "</Samba></Global><Set Name=\"outside\" Value=\"x\"/></NetworkStorage></Zorv>";

// One input file with the state expected after LoadConfig: the two pending flags and the two maps
// of custom globals.
struct LoadCase {
  const char* name;
  const char* text;  // null: no file
  bool restore;
  bool update;
  StringMap tgt;
  StringMap samba;
};

TEST(ManagerConfigFile, LoadConfigTakesBackOnlyThePendingActionsAndGlobals) {
  const LoadCase cases[] = {
      {"globals with update",
       kStatusWithGlobals,
       false,
       true,
       {{"MaxRecvDataSegmentLength", "262144"}},
       {{"workgroup", "ARCHIVE"}}},
      {"restore wins and stops reading",
       "<Zorv><NetworkStorage RestoreDefault=\"1\" UpdateGlobal=\"1\"><Global><tgt>"
       "<Set Name=\"a\" Value=\"1\"/></tgt></Global></NetworkStorage></Zorv>",
       true,
       false,
       {},
       {}},
      {"globals without update are ignored",
       "<Zorv><NetworkStorage UpdateGlobal=\"0\"><Global><tgt><Set Name=\"a\" Value=\"1\"/>"
       "</tgt></Global></NetworkStorage></Zorv>",
       false,
       false,
       {},
       {}},
      {"update that is not a number",
       "<Zorv><NetworkStorage UpdateGlobal=\"yes\"/></Zorv>",
       false,
       false,
       {},
       {}},
      {"any root name, no Global",
       "<Other><NetworkStorage UpdateGlobal=\"1\"/></Other>",
       false,
       true,
       {},
       {}},
      {"no NetworkStorage", "<Zorv><Storage RestoreDefault=\"1\"/></Zorv>", false, false, {}, {}},
      {"sets outside tgt and Samba",
       "<Zorv><NetworkStorage UpdateGlobal=\"1\"><Global><Set Name=\"a\" Value=\"1\"/>"
       "<Other><Set Name=\"b\" Value=\"2\"/></Other></Global></NetworkStorage></Zorv>",
       false,
       true,
       {},
       {}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Host, directory and manager are all new for each case, so neither files nor flags carry
    // over.
    TestHost host;
    WorkingDirectory directory;
    if (c.text) WriteText("networkstorage.xml", c.text);
    StorageManager manager;
    manager.LoadConfig();
    // A pending restore ends the reading: in the case with both attributes set to 1, the update
    // flag stays false and the globals stay empty.
    EXPECT_EQ(manager.restoreDefaultsPending, c.restore);
    EXPECT_EQ(manager.updateGlobalPending, c.update);
    EXPECT_EQ(manager.config.tgtCustomGlobals, c.tgt);
    EXPECT_EQ(manager.config.sambaCustomGlobals, c.samba);
    // Missing elements and an UpdateGlobal that is not a number are accepted quietly; only a file
    // that cannot be loaded is reported.
    EXPECT_TRUE(host.Logs().empty());
  }
}

TEST(ManagerConfigFile, UnreadableFileWithoutBackupIsLoggedAndChangesNothing) {
  struct Case {
    const char* text;  // null: no file
    int level;
    const char* logged;
  } cases[] = {
      // A fresh working directory: nothing is wrong.
      {nullptr, 25, "No config file 'networkstorage.xml' yet: starting with the defaults"},
      {"", 75, "Error loading config file 'networkstorage.xml'"},
      {"<Zorv><NetworkStorage", 75, "Error loading config file 'networkstorage.xml'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    TestHost host;
    WorkingDirectory directory;
    if (c.text) WriteText("networkstorage.xml", c.text);
    StorageManager manager;
    manager.LoadConfig();
    EXPECT_TRUE(host.Logged(c.level, c.logged));
    EXPECT_EQ(host.CountLogged(75, "Error loading config file"), c.level == 75 ? 1u : 0u);
    EXPECT_FALSE(manager.restoreDefaultsPending);
    EXPECT_FALSE(manager.updateGlobalPending);
  }
}

TEST(ManagerConfigFile, DamagedFileIsReplacedByAGoodBackup) {
  TestHost host;
  WorkingDirectory directory;
  WriteText("networkstorage.xml", "<Zorv><NetworkStor");
  const std::string backup = "<Zorv><NetworkStorage RestoreDefault=\"1\"/></Zorv>";
  WriteText("networkstorage.xml.bak", backup);
  StorageManager manager;
  manager.LoadConfig();
  EXPECT_TRUE(manager.restoreDefaultsPending);
  // The backup's content now stands under the main name and the .bak file is gone, so the next
  // start reads a good file directly.
  EXPECT_EQ(ReadText("networkstorage.xml"), backup);
  EXPECT_FALSE(Exists("networkstorage.xml.bak"));
  // A successful fallback is not logged as an error.
  EXPECT_TRUE(host.Logs().empty());
}

TEST(ManagerConfigFile, GoodFileDropsAStaleBackup) {
  WorkingDirectory directory;
  WriteText("networkstorage.xml", "<Zorv/>");
  WriteText("networkstorage.xml.bak", "<Zorv><NetworkStorage RestoreDefault=\"1\"/></Zorv>");
  tinyxml2::XMLDocument document;
  EXPECT_TRUE(StorageManager::LoadXmlWithBackup(document, "networkstorage.xml"));
  EXPECT_STREQ(document.RootElement()->Name(), "Zorv");
  // The backup has a NetworkStorage child and the main file has none, so this proves which of them
  // was loaded.
  EXPECT_EQ(document.RootElement()->FirstChildElement(), nullptr);
  EXPECT_FALSE(Exists("networkstorage.xml.bak"));
}

TEST(ManagerConfigFile, SaveWritesIndentedLinesAndLeavesNoSideFiles) {
  WorkingDirectory directory;
  // An existing target makes the save go through the step that moves the old file aside.
  WriteText("status.xml", "old");
  tinyxml2::XMLDocument document;
  Parsed(document,
         "<?xml ?><Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\"><Global/>"
         "</NetworkStorage></Zorv>");
  // Shows that the error text is written on failure only.
  std::string error = "untouched";
  ASSERT_TRUE(StorageManager::SaveXmlSafely(document, "status.xml", &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(ReadText("status.xml"),
            "<?xml ?>\n<Zorv Delta=\"0\">\n    <NetworkStorage ID=\"4456448\">\n"
            "        <Global/>\n    </NetworkStorage>\n</Zorv>\n");
  EXPECT_FALSE(Exists("status.xml.pending"));
  EXPECT_FALSE(Exists("status.xml.bak"));

  // The first save of a file that did not exist yet.
  ASSERT_TRUE(StorageManager::SaveXmlSafely(document, "fresh.xml"));
  // With no old file there is nothing to move aside, and the save must not treat that as a
  // failure.
  EXPECT_TRUE(Exists("fresh.xml"));
  EXPECT_FALSE(Exists("fresh.xml.bak"));
}

TEST(ManagerConfigFile, SaveThatCannotCreateItsFileLeavesTheOldOneAlone) {
  WorkingDirectory directory;
  tinyxml2::XMLDocument document;
  Parsed(document, "<Zorv/>");
  // Tests may run as root, which writes anywhere: use directories that cannot
  // hold the file whatever the rights (a missing one, and a plain file).
  WriteText("plain", "not a directory");
  for (const char* path : {"missing/networkstorage.xml", "plain/networkstorage.xml"}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_FALSE(StorageManager::SaveXmlSafely(document, path, &error));
    // rfind with position 0 tests for a prefix; the rest of the message is left open because the
    // two paths fail for different reasons.
    EXPECT_EQ(error.rfind("create error ", 0), 0u) << error;
  }
  EXPECT_EQ(ReadText("plain"), "not a directory");
  EXPECT_FALSE(Exists("missing"));
}

TEST(ManagerConfigFile, FailedSwapRestoresTheOldFileAndRemovesThePendingOne) {
  WorkingDirectory directory;
  tinyxml2::XMLDocument document;
  Parsed(document, "<Zorv/>");
  // A directory where the old file would be moved aside cannot be removed by
  // unlink, so the swap fails before the target is touched.
  WriteText("status.xml", "<Old/>");
  // The inner directory keeps status.xml.bak from being empty, so rmdir could not clear it either.
  boost::filesystem::create_directories("status.xml.bak/inside");
  std::string error;
  EXPECT_FALSE(StorageManager::SaveXmlSafely(document, "status.xml", &error));
  EXPECT_EQ(error, "xml file swap failed");
  // Both halves matter: the old content is still under its name, and the new file written
  // beforehand has been cleaned up.
  EXPECT_EQ(ReadText("status.xml"), "<Old/>");
  EXPECT_FALSE(Exists("status.xml.pending"));
}

TEST(ManagerConfigFile, SaveConfigSendsTheDocumentAndStoresItWithoutPasswords) {
  TestHost host;
  WorkingDirectory directory;
  tinyxml2::XMLDocument document;
  Parsed(document,
         "<?xml ?><Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" "
         "UserName=\"admin\" Password=\"secret\" OplocksEnabled=\"1\"/><Volume ID=\"2\" "
         "Disk=\"3\" Type=\"0\"/></NetworkStorage></Zorv>");
  StorageManager manager;
  manager.SaveConfig(document);
  auto sent = host.Documents(NK_KIND_DOCUMENT);
  ASSERT_EQ(sent.size(), 1u);
  // The host gets the full document; passwords are dropped only from the copy stored on disk.
  EXPECT_NE(sent[0].text.find("Password=\"secret\""), std::string::npos);
  std::string saved = ReadText("networkstorage.xml");
  EXPECT_EQ(saved.find("Password"), std::string::npos) << saved;
  // The attributes on either side of the password are now neighbours, so nothing else was removed
  // with it.
  EXPECT_NE(saved.find("UserName=\"admin\" OplocksEnabled=\"1\""), std::string::npos) << saved;
  // The caller's document keeps its passwords.
  EXPECT_STREQ(document.RootElement()
                   ->FirstChildElement("NetworkStorage")
                   ->FirstChildElement("Volume")
                   ->Attribute("Password"),
               "secret");
}

// A save killed at any moment leaves a file that parses on its own, without
// the backup fallback of the loader.
TEST(ManagerConfigFile, SaveKilledAtAnyMomentLeavesACompleteFile) {
  WorkingDirectory directory;
  tinyxml2::XMLDocument small;
  Parsed(small, "<Zorv><NetworkStorage ID=\"4456448\"/></Zorv>");
  // A complete file has to exist before the first kill, since a child may die before it has
  // finished even one save.
  ASSERT_TRUE(StorageManager::SaveXmlSafely(small, "networkstorage.xml"));

  tinyxml2::XMLDocument big;
  std::string text = "<Zorv><NetworkStorage ID=\"4456448\">";
  // Two thousand volumes make a save take longer and the two documents differ greatly in size,
  // giving the kill more chance to land inside a write.
  for (int i = 0; i < 2000; ++i) text += "<Volume ID=\"" + std::to_string(i) + "\" Disk=\"3\"/>";
  text += "</NetworkStorage></Zorv>";
  Parsed(big, text.c_str());

  // The fixed seed repeats the same series of delays, though the scheduler still decides where
  // each kill lands.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay(0, 3000);
  for (int round = 0; round < 100; ++round) {
    pid_t child = fork();
    // Must stop here if fork failed: passing -1 to kill below would signal every process this user
    // may signal.
    ASSERT_GE(child, 0);
    // The child saves the big and the small document in turn, starting with the big one, and never
    // leaves the loop, so it cannot return into the test framework.
    if (child == 0) {
      for (int i = 0;; ++i)
        StorageManager::SaveXmlSafely(i % 2 ? small : big, "networkstorage.xml");
    }
    // Between 0 and 3 milliseconds, so some children die almost at once and others after several
    // saves.
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that it cannot change the file during the check,
    // and leaves no zombie behind.
    waitpid(child, &status, 0);
    tinyxml2::XMLDocument loaded;
    // Uses the plain loader on purpose: LoadXmlWithBackup could hide a damaged file by taking the
    // backup.
    ASSERT_EQ(loaded.LoadFile("networkstorage.xml"), tinyxml2::XML_SUCCESS) << "round " << round;
    // A killed save can leave its side files behind; removing them lets each round start from the
    // main file alone.
    unlink("networkstorage.xml.pending");
    unlink("networkstorage.xml.bak");
  }
}

}  // namespace
}  // namespace nk
