// The readers of the configuration texts, without any program run.
#include <gtest/gtest.h>

#include <boost/property_tree/ini_parser.hpp>
#include <cctype>

#include "operations/samba_shares.h"
#include "sysconfig/config_parsers.h"
#include "sysconfig/same_path.h"
#include "sysconfig/value_checks.h"
#include "tests/support/test_host.h"
#include "tests/unit/sysconfig_support.h"

namespace nk {
namespace {

using sysconfigtest::Fixture;

TEST(SysconfigSamePath, ComparesWithoutTrailingSeparators) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/mnt/zorv/3.1", "/mnt/zorv/3.1", true},
      {"/mnt/zorv/3.1/", "/mnt/zorv/3.1", true},
      {"/mnt/zorv/3.1\\/", "/mnt/zorv/3.1//", true},
      {"/mnt/zorv/3.1", "/mnt/zorv/3.10", false},
      {"", "", false},
      {"/", "", false},
      {"/", "//", true},
      {"/mnt/a", "/mnt/A", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(SamePath(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

std::vector<Mount> MountedAt(std::initializer_list<const char*> paths) {
  std::vector<Mount> mounts;
  for (const char* path : paths) {
    Mount m;
    m.device = std::string("/dev/x") + path;
    m.mountPath = path;
    mounts.push_back(m);
  }
  return mounts;
}

TEST(SysconfigFstabLine, TakesFieldsOfTheFirstRecordWithThatMountPoint) {
  std::vector<Mount> mounts = MountedAt({"/", "/srv", "/srv"});
  Mount* m = MatchFstabLine("UUID=abc  /srv\text4 defaults,nofail 1 2", mounts);
  ASSERT_EQ(m, &mounts[1]);
  EXPECT_TRUE(mounts[1].fstabEntry);
  EXPECT_EQ(mounts[1].fstabDevice, "UUID=abc");
  EXPECT_EQ(mounts[1].fstabOptions, "defaults,nofail");
  EXPECT_EQ(mounts[1].frequency, 1);
  EXPECT_EQ(mounts[1].passno, 2);
  EXPECT_FALSE(mounts[2].fstabEntry);
  EXPECT_FALSE(mounts[0].fstabEntry);
}

TEST(SysconfigFstabLine, IgnoresShortLinesAndUnmountedFilesystems) {
  const char* ignored[] = {"", "   ", "/dev/sdb1 /srv ext4", "/dev/sr0 /media/cdrom udf noauto 0 0",
                           "# comment /srv"};
  for (const char* line : ignored) {
    std::vector<Mount> mounts = MountedAt({"/srv"});
    EXPECT_EQ(MatchFstabLine(line, mounts), nullptr) << line;
    EXPECT_FALSE(mounts[0].fstabEntry) << line;
  }
}

// Every form of line an administrator's fstab may hold: the entries the
// module reads, decoded as the C library decodes the mount table, and the
// lines it leaves alone (the fstab script copies those unchanged).
TEST(SysconfigFstabLine, ReadsEntriesDecodedAndLeavesOtherFormsAlone) {
  struct Case {
    const char* line;
    const char* device;
    const char* mountPath;
    const char* options;
    int fieldCount;
  } entries[] = {
      {"UUID=0d6f2a5e-1c1b /  ext4 errors=remount-ro 0 1", "UUID=0d6f2a5e-1c1b", "/",
       "errors=remount-ro", 6},
      {"LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0",
       "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "relatime,errors=remount-ro,nofail", 6},
      {"PARTUUID=5e1a-01\t/srv\txfs\tdefaults\t0\t2", "PARTUUID=5e1a-01", "/srv", "defaults", 6},
      {"/dev/sdb1 /mnt/zorv/3.1 ext4 defaults", "/dev/sdb1", "/mnt/zorv/3.1", "defaults", 4},
      {"/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0", "/dev/sdb1", "/mnt/zorv/3.1", "defaults", 5},
      {"  /mnt/zorv/3.1 /nfs3.1 none bind,nofail 0 0", "/mnt/zorv/3.1", "/nfs3.1", "bind,nofail",
       6},
      {"UUID=7c1e none swap sw 0 0", "UUID=7c1e", "none", "sw", 6},
      {"/dev/sr0 /media/cdrom0 udf,iso9660 user,noauto 0 0", "/dev/sr0", "/media/cdrom0",
       "user,noauto", 6},
      {"LABEL=cam\\040archive /mnt/zorv/my\\040disk ext4 defaults 0 0", "LABEL=cam archive",
       "/mnt/zorv/my disk", "defaults", 6},
      {"/dev/sdc1 /srv/a\\011b ext4 x\\134y 0 0", "/dev/sdc1", "/srv/a\tb", "x\\y", 6},
      {"/dev/sdc1 /srv/a\\134040b ext4 defaults", "/dev/sdc1", "/srv/a\\040b", "defaults", 4},
  };
  for (const Case& c : entries) {
    SCOPED_TRACE(c.line);
    FstabEntry entry;
    ASSERT_TRUE(ParseFstabLine(c.line, entry));
    EXPECT_EQ(entry.device, c.device);
    EXPECT_EQ(entry.mountPath, c.mountPath);
    EXPECT_EQ(entry.options, c.options);
    EXPECT_EQ(entry.fieldCount, c.fieldCount);
  }

  const char* leftAlone[] = {
      "",
      "   \t",
      "# /dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0",
      "  #LABEL=x /mnt/zorv/3.1 ext4 defaults 0 0",
      "/dev/sdb1 /mnt/zorv/3.1 ext4",
      "/dev/sdb1 /mnt/zorv/3.1",
      "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0 # archive",
      "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults x y",
      "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 -1",
      "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0\r",
      "/dev/sdb1 /mnt/zorv/3.1 ext4\vdefaults 0 0",
      "/dev/sdb1 /mnt/zorv/a\\012b ext4 defaults 0 0",
      "/dev/sdb1 /mnt/zorv/a\\041b ext4 defaults 0 0",
      "/dev/sdb1 /mnt/zorv/a\\\\b ext4 defaults 0 0",
      "/dev/sdb1 /mnt/zorv/a\\ ext4 defaults 0 0",
      "LABEL=a\\04 /mnt/zorv/3.1 ext4 defaults 0 0",
  };
  for (const char* line : leftAlone) {
    SCOPED_TRACE(line);
    FstabEntry entry;
    entry.device = "untouched";
    EXPECT_FALSE(ParseFstabLine(line, entry));
    EXPECT_EQ(entry.device, "untouched");
    std::vector<Mount> mounts = MountedAt({"/mnt/zorv/3.1", "/mnt/zorv/a\nb", "/mnt/zorv/a!b"});
    EXPECT_EQ(MatchFstabLine(line, mounts), nullptr);
  }
}

// The mount table names a mount point with a blank decoded; the fstab line
// names it with \040. They are the same mount point.
TEST(SysconfigFstabLine, MatchesAnEscapedMountPointWithTheDecodedTable) {
  std::vector<Mount> mounts = MountedAt({"/mnt/zorv/my disk", "/mnt/zorv/my\\040disk"});
  Mount* m =
      MatchFstabLine("LABEL=cam\\040archive /mnt/zorv/my\\040disk ext4 defaults 0 2", mounts);
  ASSERT_EQ(m, &mounts[0]);
  EXPECT_EQ(m->fstabDevice, "LABEL=cam archive");
  EXPECT_EQ(m->passno, 2);
  EXPECT_FALSE(mounts[1].fstabEntry);
}

TEST(SysconfigFstabLine, KeepsTheTableDumpAndPassWhenTheLineHasNone) {
  std::vector<Mount> mounts = MountedAt({"/srv"});
  mounts[0].frequency = 0;
  mounts[0].passno = 0;
  ASSERT_NE(MatchFstabLine("/dev/vdd2 /srv xfs defaults", mounts), nullptr);
  EXPECT_EQ(mounts[0].frequency, 0);
  EXPECT_EQ(mounts[0].passno, 0);
  // Dump and pass that are no numbers: mount cannot parse the line either,
  // and the module leaves it to the administrator.
  EXPECT_EQ(MatchFstabLine("/dev/vdd2 /srv xfs defaults x y", mounts), nullptr);
  EXPECT_EQ(mounts[0].passno, 0);
}

TEST(SysconfigFstabLine, DescribesARecordOnOneLine) {
  Mount m;
  m.device = "/dev/sdb1";
  m.mountPath = "/mnt/zorv/3.1";
  m.type = "ext4";
  m.options = "rw";
  m.passno = 2;
  m.fstabEntry = true;
  m.fstabDevice = "LABEL=x";
  m.fstabOptions = "defaults";
  EXPECT_EQ(DescribeMount(m),
            "Partition: /dev/sdb1, mount path: /mnt/zorv/3.1, type: ext4, opts: rw, frequency: 0, "
            "passno: 2, mount state: 0, fstab entry: 1, fstab device: LABEL=x, fstab opts: "
            "defaults");
}

TEST(SysconfigSambaText, ReadsSectionsInOrderAndDropsEmptyOnes) {
  std::vector<IniSection> sections = ParseSambaConfig(Fixture("smb-readconfig.txt"));
  std::vector<std::string> names;
  for (const IniSection& s : sections) {
    names.push_back(s.name);
    EXPECT_EQ(s.state, kNew);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"global", "homes", "printers", "disk3.1", "disk3.2",
                                             "disk4.1"}));
  ASSERT_EQ(sections[0].entries.size(), 4u);
  EXPECT_EQ(sections[0].entries[2],
            (std::pair<std::string, std::string>("server role", "standalone server")));
  EXPECT_EQ(sections[0].entries[3].second,
            "*Enter\\snew\\s*\\spassword:* %n\\n *Retype\\snew\\s*\\spassword:* %n\\n "
            "*password\\supdated\\ssuccessfully* .");
  EXPECT_EQ(sections[3].entries,
            (std::vector<std::pair<std::string, std::string>>{
                {"path", "/mnt/zorv/3.1"}, {"valid users", "admin"}, {"oplocks", "yes"}}));
}

TEST(SysconfigSambaText, AddsAnEmptyGlobalSectionAtTheEnd) {
  std::vector<IniSection> sections = ParseSambaConfig("[disk3.1]\npath = /mnt/zorv/3.1\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[1].name, "global");
  EXPECT_TRUE(sections[1].entries.empty());
  EXPECT_EQ(ParseSambaConfig("").size(), 1u);
  // Any spelling of the global section is the global section.
  EXPECT_EQ(ParseSambaConfig("[Global]\na = b\n").size(), 1u);
}

// Samba compares section names without regard to case and parameter names
// without regard to case and white space; the model holds one form of each,
// so that the joins and the writers compare exact names.
TEST(SysconfigSambaText, HoldsNamesInTheFormsTheModuleCompares) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Expected {
    std::string name;
    Entries entries;
  };
  struct Case {
    const char* what;
    const char* text;
    std::vector<Expected> sections;
  } cases[] = {
      {"module names in other cases and spacings",
       "[Global]\nWorkGroup = CAMS\n[Disk3.2]\nPATH = /mnt/zorv/3.2\nValidUsers = admin\n"
       "OpLocks = no\nLevel2Oplocks = no\n",
       {{"global", {{"workgroup", "CAMS"}}},
        {"disk3.2",
         {{"path", "/mnt/zorv/3.2"},
          {"valid users", "admin"},
          {"oplocks", "no"},
          {"level2 oplocks", "no"}}}}},
      {"a section named twice is one, a parameter set twice keeps its last value",
       "[disk3.1]\npath = /a\nvalid users = bob\n[homes]\ncomment = Home\n[DISK3.1]\n"
       "Valid Users = admin\ncomment = x\n",
       {{"disk3.1", {{"path", "/a"}, {"valid users", "admin"}, {"comment", "x"}}},
        {"homes", {{"comment", "Home"}}},
        {"global", {}}}},
      {"[globals] and [ GLOBAL ] are the global section",
       "[ GLOBAL ]\nserver string = a\n[globals]\nSERVER STRING = b\nlog level = 1\n",
       {{"global", {{"server string", "b"}, {"log level", "1"}}}}},
      {"settings before the first header are global ones",
       "workgroup = EARLY\n[homes]\ncomment = Home\n",
       {{"global", {{"workgroup", "EARLY"}}}, {"homes", {{"comment", "Home"}}}}},
      {"other names in lower case with single blanks, values with single blanks",
       "[Public  Share]\nHosts   Allow = 10.0.0.0/8\ncomment = a \t  b\n",
       {{"public share", {{"hosts allow", "10.0.0.0/8"}, {"comment", "a b"}}}, {"global", {}}}},
  };
  for (const Case& c : cases) {
    std::vector<IniSection> sections = ParseSambaConfig(c.text);
    ASSERT_EQ(sections.size(), c.sections.size()) << c.what;
    for (size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(sections[i].name, c.sections[i].name) << c.what;
      EXPECT_EQ(sections[i].entries, c.sections[i].entries) << c.what;
      EXPECT_EQ(sections[i].state, kNew) << c.what;
    }
  }
}

// Every parameter the module writes or looks at is found however the
// administrator spelled it.
TEST(SysconfigSambaText, FindsTheModulesParametersInAnySpelling) {
  std::vector<std::string> names{"path", "directory", "oplocks", "level2 oplocks"};
  for (const auto& entry : CSystemConfig().sambaDefaults) names.push_back(entry.first);
  for (const auto& entry : BuildShareSection(3, 1).entries) names.push_back(entry.first);
  for (const std::string& name : names) {
    std::string squeezed;
    std::string spread;
    for (char c : name) {
      if (c == ' ') {
        spread += " \t ";
        continue;
      }
      squeezed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      spread += c;
    }
    EXPECT_EQ(SambaParameterName(squeezed), name);
    EXPECT_EQ(SambaParameterName("  " + spread + " "), name);
  }
  EXPECT_EQ(SambaSectionName("Disk3.2"), "disk3.2");
  EXPECT_EQ(SambaSectionName(" G lo BAL S"), "global");
  EXPECT_EQ(SambaSectionName("global2"), "global2");
}

TEST(SysconfigSambaText, RejectsWhatTheIniReaderRejects) {
  // Both are legal for Samba but not for the INI reader.
  EXPECT_THROW(ParseSambaConfig("[global]\nworkgroup = A\nworkgroup = B\n"),
               boost::property_tree::ini_parser::ini_parser_error);
  EXPECT_THROW(ParseSambaConfig("[global]\nworkgroup = A \\\n  B\n"),
               boost::property_tree::ini_parser::ini_parser_error);
}

TEST(SysconfigSambaText, CommentLinesKeepTheFirstCommentOfANumber) {
  std::map<int32_t, std::string> comments;
  std::string listing = Fixture("smb-readcomments.txt");
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    EXPECT_TRUE(ParseCommentLine(listing.substr(start, end - start), comments));
    start = end + 1;
  }
  EXPECT_EQ(comments.size(), 5u);
  EXPECT_EQ(comments[7], "# the Debian defaults follow");
  EXPECT_EQ(comments[3], ";   interfaces = 127.0.0.0/8 eth0");
  EXPECT_FALSE(ParseCommentLine("no colon here", comments));
  EXPECT_TRUE(ParseCommentLine("12:# a: b", comments));
  EXPECT_EQ(comments[12], "# a: b");
}

TEST(SysconfigExportfsListing, ReadsTheCapturedListing) {
  std::map<std::string, NfsExport> exports;
  ParseExportfsListing(testing::ReadFile(testing::CaptureDirectory() + "/exportfs-v.stdout"),
                       exports);
  ASSERT_EQ(exports.size(), 2u);  // the long path and the world export are not readable
  const NfsExport& nfs = exports.at("/nfs3.1");
  ASSERT_EQ(nfs.clients.size(), 2u);
  EXPECT_EQ(nfs.clients[0].host, "10.0.0.5");
  EXPECT_EQ(nfs.clients[0].options,
            "async,wdelay,nohide,no_subtree_check,anonuid=1000,anongid=1000,sec=sys,rw,insecure,"
            "root_squash,all_squash");
  EXPECT_EQ(nfs.clients[1].host, "10.0.1.0/24");
  EXPECT_EQ(exports.at("/srv").clients.at(0).host, "127.0.0.1");
  for (const auto& item : exports) EXPECT_EQ(item.second.state, kNew);
}

TEST(SysconfigExportfsListing, LinesAndHosts) {
  std::map<std::string, NfsExport> exports;
  ParseExportfsListing(
      "  /mnt/a  10.0.0.0/8(rw,sync)\n"
      "/mnt/a 10.0.0.9(ro)\n"
      "/mnt/a 10.0.0.0/8(ro)\n"
      "/mnt/b *(rw)\n"
      "# /mnt/c 10.0.0.1(rw)\n"
      "\n"
      "/mnt/d [::1](rw)\n",
      exports);
  ASSERT_EQ(exports.size(), 1u);
  const std::vector<NfsClient>& clients = exports.at("/mnt/a").clients;
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].host, "10.0.0.0/8");
  EXPECT_EQ(clients[0].options, "rw,sync");  // the first reading keeps its options
  EXPECT_EQ(clients[0].state, kUnchanged);   // seen twice
  EXPECT_EQ(clients[1].host, "10.0.0.9");
  EXPECT_EQ(clients[1].state, kNew);
}

TEST(SysconfigTgtListing, ReadsTheCapturedListing) {
  std::vector<ActiveTarget> targets;
  ParseTgtAdminShow(testing::ReadFile(testing::CaptureDirectory() + "/tgt-admin-show.stdout"),
                    targets);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].id, "1");
  EXPECT_EQ(targets[0].name, "iqn.vozizoduvivod:disk4.vol1.abc123");
  EXPECT_EQ(targets[0].status, "ready");
  EXPECT_EQ(targets[0].backingStore, "/dev/disk/by-slot/4");  // the disk LUN, after the controller
  EXPECT_EQ(targets[0].acl, "127.0.0.1");
  EXPECT_EQ(targets[1].id, "2");
  EXPECT_EQ(targets[1].backingStore, "/dev/disk/by-slot/5");
  EXPECT_EQ(targets[1].acl, "ALL");
}

TEST(SysconfigTgtListing, ATargetWithoutAclSectionGivesNoRecord) {
  std::vector<ActiveTarget> targets;
  ParseTgtAdminShow(
      "Target 1: iqn.a\n"
      "    System information:\n"
      "        State: ready\n"
      "        Backing store path: /dev/a\n"
      "Target 2: iqn.b\n"
      "        Backing store path: /dev/b, flags\n"
      "    ACL information:\n"
      "        10.0.0.7\n"
      "Target 3: iqn.c\n"
      "    ACL information:\n"
      "        ALL\n",
      targets);
  // The second "Target " line is read as a line of the first target.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].id, "1");
  EXPECT_EQ(targets[0].name, "iqn.a");
  EXPECT_EQ(targets[0].backingStore, "/dev/a");  // a line with a comma does not match
  EXPECT_EQ(targets[0].acl, "10.0.0.7");
  // Fields not seen again keep their last values.
  EXPECT_EQ(targets[1].id, "3");
  EXPECT_EQ(targets[1].status, "ready");
  EXPECT_EQ(targets[1].backingStore, "/dev/a");
}

TEST(SysconfigTgtConfiguration, KeepsLinesOutsideTargetBlocks) {
  CNonTargetFilter filter;
  for (const char* line : {"a=1", "<target iqn.x>", "backing-store /dev/x", "</target>", "b=2",
                           "<target iqn.y> </target>", "<targetless>", "c=3"}) {
    EXPECT_TRUE(filter(line));
  }
  EXPECT_EQ(filter.kept, (std::vector<std::string>{"a=1", "b=2", "<targetless>", "c=3"}));
}

TEST(SysconfigTgtConfiguration, SettingLines) {
  StringPairs settings;
  EXPECT_TRUE(ParseTgtSetting("a=b=c", settings));
  EXPECT_TRUE(ParseTgtSetting(" MaxBurstLength= 4096", settings));
  EXPECT_TRUE(ParseTgtSetting("\tkey =", settings));
  EXPECT_FALSE(ParseTgtSetting("default-driver iscsi", settings));
  EXPECT_EQ(settings, (StringPairs{{"a", "b"}, {"MaxBurstLength", " 4096"}, {"key", ""}}));
}

TEST(SysconfigValueChecks, RefusesWhatWouldChangeAFileStructure) {
  testing::TestHost host;
  struct Case {
    std::string value;
    unsigned rules;
    bool allowed;
  } cases[] = {
      {"plain value = with, all (sorts) <of> [text]", kNoLineBreaks, true},
      {"two\nlines", kNoLineBreaks, false},
      {"carriage\rreturn", kNoLineBreaks, false},
      {std::string("nul\0byte", 8), kNoLineBreaks, false},
      {"key=value", kNoEquals, false},
      {"[section]", kNoBrackets, false},
      {"host(rw)", kNoParentheses, false},
      {"10.0.0.1 10.0.0.2", kNoWhiteSpace, false},
      {"a\tb", kNoWhiteSpace, false},
      {"</target>", kNoAngles, false},
      {"ends with \\", kNoTrailingEscape, false},
      {"C:\\path\\in\\middle", kNoTrailingEscape, true},
      {"", kNoEquals | kNoBrackets | kNoWhiteSpace, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckConfigValue(c.value, c.rules, "test value", "owner"), c.allowed)
        << EscapeForLog(c.value);
  }
  EXPECT_TRUE(
      host.Logged(50, "Refused test value \"two\\nlines\" of 'owner': it holds a line feed"));
  EXPECT_TRUE(host.Logged(50, "it holds white space"));
  EXPECT_EQ(host.CountLogged(50, "Refused test value"), 10u);
}

}  // namespace
}  // namespace nk
