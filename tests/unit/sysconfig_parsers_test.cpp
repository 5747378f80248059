// The readers of the configuration texts, without any program run.
#include <gtest/gtest.h>

#include <boost/algorithm/string/split.hpp>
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

// Feeds texts to the parsing and checking functions and compares the records they build: paths and
// fstab lines, Samba settings, export listings, tgt targets and settings, and values meant for a
// configuration file. The texts are literals, fixture files or captured listings read from disk.
// Many of the parsers add to a container the caller passes in, and MatchFstabLine fills a record
// of the caller's mount list and returns its address. The cases often stand in tables, with a name
// or the text itself printed when one fails.
TEST(SysconfigSamePath, ComparesWithoutTrailingSeparators) {
  // Slashes and backslashes at the end are dropped, so "3.1\/" equals "3.1//". A path made only of
  // separators is still the root, and "/" equals "//". An empty path equals nothing, not even
  // another empty one, so a missing value never counts as a match.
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
    // The arguments are swapped as well, because the result must not depend on which side has the
    // trailing separator.
    EXPECT_EQ(SamePath(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// Keeps the given order and repeated paths. The device is made from the path, so "/srv" gets
// "/dev/x/srv", a name that none of the fstab lines uses.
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
  // Two blanks and a tab separate the fields here, and both count as one separator.
  Mount* m = MatchFstabLine("UUID=abc  /srv\text4 defaults,nofail 1 2", mounts);
  // Of the two /srv records the first is taken. The result is the address of the record in the
  // list, not a copy.
  ASSERT_EQ(m, &mounts[1]);
  EXPECT_TRUE(mounts[1].fstabEntry);
  EXPECT_EQ(mounts[1].fstabDevice, "UUID=abc");
  EXPECT_EQ(mounts[1].fstabOptions, "defaults,nofail");
  EXPECT_EQ(mounts[1].frequency, 1);
  EXPECT_EQ(mounts[1].passno, 2);
  // The second /srv record stays without a line, so one line never marks two records.
  EXPECT_FALSE(mounts[2].fstabEntry);
  EXPECT_FALSE(mounts[0].fstabEntry);
}

TEST(SysconfigFstabLine, IgnoresShortLinesAndUnmountedFilesystems) {
  // The third line has one field too few. The fourth is a good line, but its directory is not
  // mounted here, and a line alone adds no record.
  const char* ignored[] = {"", "   ", "/dev/sdb1 /srv ext4", "/dev/sr0 /media/cdrom udf noauto 0 0",
                           "# comment /srv"};
  for (const char* line : ignored) {
    // A new list for each line, so a mark left by one line could not hide behind the next.
    std::vector<Mount> mounts = MountedAt({"/srv"});
    EXPECT_EQ(MatchFstabLine(line, mounts), nullptr) << line;
    EXPECT_FALSE(mounts[0].fstabEntry) << line;
  }
}

// Every form of line an administrator's fstab may hold: the entries the
// module reads, decoded as the C library decodes the mount table, and the
// lines it leaves alone (the fstab script copies those unchanged).
TEST(SysconfigFstabLine, ReadsEntriesDecodedAndLeavesOtherFormsAlone) {
  // An entry has four to six fields, and a missing dump or pass is allowed. Decoding is done once:
  // "a\134040b" gives "a\040b", and that result is not read again as a blank. One carriage return
  // at the end of the line is dropped, also when it directly follows the options.
  struct Case {
    const char* line;
    const char* device;
    const char* mountPath;
    const char* options;
    // Counts the fields the line really has, so a reader can tell a dump of 0 that was written
    // from one that was left out.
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
      // A CRLF line end.
      {"/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0\r", "/dev/sdb1", "/mnt/zorv/3.1", "defaults", 6},
      {"/dev/sdb1 /mnt/zorv/3.1 ext4 defaults\r", "/dev/sdb1", "/mnt/zorv/3.1", "defaults", 4},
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

  // Reasons to leave a line alone: fewer than four or more than six fields, a dump or pass that is
  // not a plain number, a carriage return before the end or a second one, a vertical tab, and
  // escapes other than \040, \011 and \134, including a cut-off \04 and a lone backslash.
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
      "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults\r 0 0",
      "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0\r\r",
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
    // A marker: a refused line must leave the caller's entry as it was, not half filled.
    entry.device = "untouched";
    EXPECT_FALSE(ParseFstabLine(line, entry));
    EXPECT_EQ(entry.device, "untouched");
    // The last two paths are what a looser reader would make of \012 and \041, a line feed and
    // "!". If such an escape were decoded, the line would find a record here and the test would
    // fail.
    std::vector<Mount> mounts = MountedAt({"/mnt/zorv/3.1", "/mnt/zorv/a\nb", "/mnt/zorv/a!b"});
    EXPECT_EQ(MatchFstabLine(line, mounts), nullptr);
  }
}

// The mount table names a mount point with a blank decoded; the fstab line
// names it with \040. They are the same mount point.
TEST(SysconfigFstabLine, MatchesAnEscapedMountPointWithTheDecodedTable) {
  // The second record has the four characters \040 in its path. It must lose to the decoded one,
  // which shows that the line is decoded before the comparison and not compared as text.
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
  // Four fields are a full match: the record is found and marked, although the line says nothing
  // of dump and pass.
  ASSERT_NE(MatchFstabLine("/dev/vdd2 /srv xfs defaults", mounts), nullptr);
  EXPECT_EQ(mounts[0].frequency, 0);
  EXPECT_EQ(mounts[0].passno, 0);
  // Dump and pass that are no numbers: mount cannot parse the line either,
  // and the module leaves it to the administrator.
  EXPECT_EQ(MatchFstabLine("/dev/vdd2 /srv xfs defaults x y", mounts), nullptr);
  EXPECT_EQ(mounts[0].passno, 0);
}

// The mount state is not set here, so the text shows the default as 0; fstabEntry appears as 1.
// The reading of the mounts logs the same text after "Inspecting mountdata: ", so a change here
// changes that message too.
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
    // The text parser knows no earlier model, so it gives every section of the fixture the state
    // kNew.
    EXPECT_EQ(s.state, kNew);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"global", "homes", "printers", "disk3.1", "disk3.2",
                                             "disk4.1"}));
  ASSERT_EQ(sections[0].entries.size(), 4u);
  EXPECT_EQ(sections[0].entries[2],
            (std::pair<std::string, std::string>("server role", "standalone server")));
  // The backslashes are doubled for C++ only. The value keeps its \s and \n sequences as
  // characters, since they belong to the password dialogue and are not escapes of this parser.
  EXPECT_EQ(sections[0].entries[3].second,
            "*Enter\\snew\\s*\\spassword:* %n\\n *Retype\\snew\\s*\\spassword:* %n\\n "
            "*password\\supdated\\ssuccessfully* .");
  EXPECT_EQ(sections[3].entries,
            (std::vector<std::pair<std::string, std::string>>{
                {"path", "/mnt/zorv/3.1"}, {"valid users", "admin"}, {"oplocks", "yes"}}));
}

// The global section is the exception to the dropping of empty sections: code that looks for it
// finds one even when the text has none.
TEST(SysconfigSambaText, AddsAnEmptyGlobalSectionAtTheEnd) {
  std::vector<IniSection> sections = ParseSambaConfig("[disk3.1]\npath = /mnt/zorv/3.1\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[1].name, "global");
  EXPECT_TRUE(sections[1].entries.empty());
  // An empty text still gives one section, the added global one.
  EXPECT_EQ(ParseSambaConfig("").size(), 1u);
  // Any spelling of the global section is the global section.
  EXPECT_EQ(ParseSambaConfig("[Global]\na = b\n").size(), 1u);
}

// Samba compares section names without regard to case and parameter names
// without regard to case and white space; the model holds one form of each,
// so that the joins and the writers compare exact names.
TEST(SysconfigSambaText, HoldsNamesInTheFormsTheModuleCompares) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Entries are compared as an ordered list. A parameter set twice keeps its first place and takes
  // its last value: "valid users" stays second, after "path", but becomes "admin".
  struct Expected {
    std::string name;
    Entries entries;
  };
  struct Case {
    const char* what;
    const char* text;
    // The order of sections counts as well. The global section stands where the text first gives
    // it, settings before the first header included, and goes to the end when the text has none.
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
    // An ASSERT, because the loop below uses one index for both lists and would run past the
    // shorter one.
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
  // Besides four fixed names the list takes those of the module's own defaults and of a built
  // share section, so a parameter added there is covered without an edit here.
  std::vector<std::string> names{"path", "directory", "oplocks", "level2 oplocks"};
  for (const auto& entry : CSystemConfig().sambaDefaults) names.push_back(entry.first);
  for (const auto& entry : BuildShareSection(3, 1).entries) names.push_back(entry.first);
  for (const std::string& name : names) {
    std::string squeezed;
    std::string spread;
    // Builds the two extremes of a spelling. "level2 oplocks" becomes "LEVEL2OPLOCKS" without its
    // blank, and "level2 \t oplocks" with a wide one; both must lead back to the exact name.
    for (char c : name) {
      if (c == ' ') {
        spread += " \t ";
        continue;
      }
      // toupper is undefined for negative values other than EOF, and a plain char may be negative,
      // hence the cast to unsigned char.
      squeezed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      spread += c;
    }
    EXPECT_EQ(SambaParameterName(squeezed), name);
    EXPECT_EQ(SambaParameterName("  " + spread + " "), name);
  }
  EXPECT_EQ(SambaSectionName("Disk3.2"), "disk3.2");
  // Without blanks and in lower case this is "globals", which is folded into "global". The next
  // line shows that only the whole word counts: "global2" stays a section of its own.
  EXPECT_EQ(SambaSectionName(" G lo BAL S"), "global");
  EXPECT_EQ(SambaSectionName("global2"), "global2");
}

// The INI reader compares names exactly. One spelling twice in a section therefore throws, while
// "valid users" repeated under [disk3.1] and [DISK3.1] is read. The second text fails because the
// continued line has no "=" of its own.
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
  // The loop steps to the character after each line feed, so it counts on the fixture ending in
  // one.
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    EXPECT_TRUE(ParseCommentLine(listing.substr(start, end - start), comments));
    start = end + 1;
  }
  // The map is keyed by the number in front of the colon. A number that comes again does not
  // replace its first comment.
  EXPECT_EQ(comments.size(), 5u);
  EXPECT_EQ(comments[7], "# the Debian defaults follow");
  EXPECT_EQ(comments[3], ";   interfaces = 127.0.0.0/8 eth0");
  // Without a colon there is no number to store under, so the line is refused.
  EXPECT_FALSE(ParseCommentLine("no colon here", comments));
  // Only the first colon separates; the one inside the comment stays part of it.
  EXPECT_TRUE(ParseCommentLine("12:# a: b", comments));
  EXPECT_EQ(comments[12], "# a: b");
}

// Each export path of a listing with its hosts in listing order.
std::map<std::string, std::vector<std::string>> HostsByPath(
    const std::map<std::string, NfsExport>& exports) {
  std::map<std::string, std::vector<std::string>> hosts;
  for (const auto& item : exports) {
    // A path gets its key only when a client is added, so an export without clients would be
    // missing from the result instead of showing an empty list.
    for (const NfsClient& client : item.second.clients) hosts[item.first].push_back(client.host);
  }
  return hosts;
}

TEST(SysconfigExportfsListing, ReadsTheCapturedListing) {
  // The parser adds to a map the caller owns, keyed by path, so several lines for one path gather
  // under one export.
  std::map<std::string, NfsExport> exports;
  ParseExportfsListing(testing::ReadFile(testing::CaptureDirectory() + "/exportfs-v.stdout"),
                       exports);
  // The long path stands on a line of its own, its client (every host) on the next.
  EXPECT_EQ(HostsByPath(exports), (std::map<std::string, std::vector<std::string>>{
                                      {"/nfs3.1", {"10.0.0.5", "10.0.1.0/24"}},
                                      {"/srv", {"127.0.0.1"}},
                                      {"/mnt/with space", {"*"}}}));
  const NfsExport& nfs = exports.at("/nfs3.1");
  // The options are kept as one text, in the order of the listing and without the parentheses.
  // Nothing is sorted or left out.
  EXPECT_EQ(nfs.clients[0].options,
            "async,wdelay,nohide,no_subtree_check,anonuid=1000,anongid=1000,sec=sys,rw,insecure,"
            "root_squash,all_squash");
  EXPECT_EQ(exports.at("/mnt/with space").clients[0].options,
            "sync,wdelay,hide,no_subtree_check,sec=sys,ro,secure,root_squash,no_all_squash");
  for (const auto& item : exports) EXPECT_EQ(item.second.state, kNew);
}

// Every client form exportfs accepts, as the real exportfs listed the exports
// file etc-exports.forms: nothing of it is left unread.
TEST(SysconfigExportfsListing, ReadsEveryClientFormOfTheRealListing) {
  std::map<std::string, NfsExport> exports;
  ParseExportfsListing(testing::ReadFile(testing::CaptureDirectory() + "/exportfs-v-forms.stdout"),
                       exports);
  // Comparing the whole map shows both a client that was missed and one that was made up. Brackets
  // around an address stay in the host, as for /nfs4.2, while the bare IPv6 forms of /nfs3.4 are
  // taken as they are, and /srv/x(y) shows that parentheses may belong to a path.
  EXPECT_EQ(HostsByPath(exports),
            (std::map<std::string, std::vector<std::string>>{
                {"/nfs3.1", {"10.0.0.5", "10.0.1.0/24"}},
                {"/nfs3.2", {"*"}},
                {"/nfs3.3", {"@cameras"}},
                {"/nfs3.4", {"fe80::2", "2001:db8::/64"}},
                {"/nfs3.5", {"*.example.com", "rec?.example.com", "rec[0-9].example.com"}},
                {"/nfs3.6", {"10.0.2.0/255.255.255.0"}},
                {"/nfs3.7", {"localhost", "recorder1.example.com"}},
                {"/nfs3.8", {"10.0.0.8", "*"}},
                {"/nfs4.1", {"10.0.0.12", "10.0.0.13"}},
                {"/nfs4.2", {"[2001:db8::7]"}},
                {"/nfs4.3", {"gss/krb5i"}},
                {"/nfs12.34", {"10.0.0.14", "*"}},
                {"/srv/camera-archive-long-name", {"10.0.0.9", "10.0.0.10"}},
                {"/mnt/with space", {"10.0.0.11"}},
                {"/srv/x(y)", {"10.0.0.15"}}}));
  // The options belong to the client, not to the path: this is the second host of /nfs4.1 with its
  // own text.
  EXPECT_EQ(exports.at("/nfs4.1").clients[1].options,
            "sync,wdelay,hide,no_subtree_check,sec=sys,rw,root_squash,no_all_squash");
}

// A long path whose last word looks like a client ("archive(2)"), as the
// real exportfs listed etc-exports.long-path: the indented client on the next
// line makes the whole line the path.
TEST(SysconfigExportfsListing, ALongPathIsAPathWhateverItsLastWord) {
  std::map<std::string, NfsExport> exports;
  ParseExportfsListing(
      testing::ReadFile(testing::CaptureDirectory() + "/exportfs-v-long-path.stdout"), exports);
  EXPECT_EQ(HostsByPath(exports), (std::map<std::string, std::vector<std::string>>{
                                      {"/srv/video archive(2)", {"10.0.0.20", "10.0.0.21"}},
                                      {"/srv/cams", {"10.0.0.22"}}}));
}

// The paths of an exports file as exportfs reads them: what the server may
// export once their directories exist.
TEST(SysconfigExportsFile, PathsOfEveryLineForm) {
  EXPECT_EQ(ParseExportsFilePaths(
                testing::ReadFile(testing::CaptureDirectory() + "/etc-exports.long-path")),
            (std::vector<std::string>{"/srv/video archive(2)", "/srv/cams"}));
  // One text for many rules: a comment line gives no path, blanks before a path are skipped, a
  // backslash at the line end joins the next line, \040 is decoded, and a line with only "(rw)"
  // gives nothing. The trailing slash of /nfs3.2/ is kept, so a caller has to compare with that in
  // mind.
  EXPECT_EQ(ParseExportsFilePaths("# /nfs9.9 *(rw)\n\n  /nfs3.1 10.0.0.5(rw,anonuid=0) *(ro) @cams "
                                  "fe80::1\n/nfs3.2/ \\\n\t*(ro)\n/srv/with\\040space *(ro)\n"
                                  "\t(rw)\n/nfs3.3\t*(ro) # by hand\r\n"),
            (std::vector<std::string>{"/nfs3.1", "/nfs3.2/", "/srv/with space", "/nfs3.3"}));
}

TEST(SysconfigExportfsListing, LinesAndHosts) {
  // A client is a word of host and options in parentheses. An indented client line belongs to the
  // path line directly before it: a comment between them breaks the pair, and a second path line
  // takes the place of the first.
  struct Case {
    const char* name;
    const char* listing;
    // An empty map means that nothing of the listing could be read. Four near misses give that: no
    // options, no host, an open parenthesis, and text after the closing one.
    std::map<std::string, std::vector<std::string>> hosts;
  } cases[] = {
      {"padded with blanks, one host twice",
       "  /mnt/a  10.0.0.0/8(rw,sync)\n/mnt/a 10.0.0.9(ro)\n/mnt/a 10.0.0.0/8(ro)\n",
       {{"/mnt/a", {"10.0.0.0/8", "10.0.0.9"}}}},
      {"every host, written or listed",
       "/mnt/b *(rw)\n/mnt/c\t<world>(ro)\n",
       {{"/mnt/b", {"*"}}, {"/mnt/c", {"*"}}}},
      {"comments and blank lines",
       "# /mnt/c 10.0.0.1(rw)\n\n   \n/mnt/d [::1](rw)\n",
       {{"/mnt/d", {"[::1]"}}}},
      {"a long path and its client on the next line",
       "/srv/a-rather-long-directory\n\t\t10.0.0.5(rw)\n/srv/b\t10.0.0.6(rw)\n",
       {{"/srv/a-rather-long-directory", {"10.0.0.5"}}, {"/srv/b", {"10.0.0.6"}}}},
      {"a path with blanks, short and long",
       "/a b          \t10.0.0.5(rw)\n/mnt/with space\n\t\t10.0.0.6(ro)\n",
       {{"/a b", {"10.0.0.5"}}, {"/mnt/with space", {"10.0.0.6"}}}},
      {"a client line without its path line, or after a comment",
       "\t\t10.0.0.5(rw)\n"
       "/srv/long-enough-to-wrap\n# note\n\t\t10.0.0.6(rw)\n",
       {}},
      {"a path line followed by another path line",
       "/srv/first-long-path-here\n/srv/second-long-path-here\n\t\t10.0.0.7(rw)\n",
       {{"/srv/second-long-path-here", {"10.0.0.7"}}}},
      {"no client word", "/mnt/e 10.0.0.5\n/mnt/f (rw)\n/mnt/g 10.0.0.5(rw\n/mnt/h a(b)c)\n", {}},
      {"a carriage return at the end", "/mnt/i\t10.0.0.5(rw)\r\n", {{"/mnt/i", {"10.0.0.5"}}}},
      {"a long path ending in parentheses, then one ending in a client word",
       "/srv/a (b)\n\t\t10.0.0.5(rw)\n/srv/c d(e)\n\t\t10.0.0.6(rw)\n/srv/f g(h)\t10.0.0.7(ro)\n",
       {{"/srv/a (b)", {"10.0.0.5"}},
        {"/srv/c d(e)", {"10.0.0.6"}},
        {"/srv/f g(h)", {"10.0.0.7"}}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, NfsExport> exports;
    ParseExportfsListing(c.listing, exports);
    EXPECT_EQ(HostsByPath(exports), c.hosts) << c.name;
  }
  // Read apart from the table, because the table compares hosts only and would not show which
  // options and state a repeated host ends up with.
  std::map<std::string, NfsExport> exports;
  ParseExportfsListing("/mnt/a 10.0.0.0/8(rw,sync)\n/mnt/a 10.0.0.0/8(ro)\n", exports);
  const std::vector<NfsClient>& clients = exports.at("/mnt/a").clients;
  EXPECT_EQ(clients[0].options, "rw,sync");  // the first reading keeps its options
  EXPECT_EQ(clients[0].state, kUnchanged);   // seen twice
}

TEST(SysconfigTgtListing, ReadsTheCapturedListing) {
  std::vector<ActiveTarget> targets;
  ParseTgtAdminShow(testing::ReadFile(testing::CaptureDirectory() + "/tgt-admin-show.stdout"),
                    targets);
  // An ASSERT, since the lines below index both records.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].id, "1");
  EXPECT_EQ(targets[0].name, "iqn.vozizoduvivod:disk4.vol1.abc123");
  EXPECT_EQ(targets[0].status, "ready");
  EXPECT_EQ(targets[0].backingStore, "/dev/disk/by-slot/4");  // the disk LUN, after the controller
  EXPECT_EQ(targets[0].acl, "127.0.0.1");
  EXPECT_EQ(targets[1].id, "2");
  EXPECT_EQ(targets[1].backingStore, "/dev/disk/by-slot/5");
  // "ALL" is stored as the word it is; turning it into addresses is left to the code that uses the
  // record.
  EXPECT_EQ(targets[1].acl, "ALL");
}

// A record is completed by its ACL section, not by its "Target" line. The three targets of this
// text therefore give two records: the first has the id and name of target 1 and the address
// listed under target 2, the second belongs to target 3.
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
  // The filter is called once for each line and remembers whether a block is open, so the lines
  // must come in file order and one object serves one text.
  CNonTargetFilter filter;
  for (const char* line : {"a=1", "<target iqn.x>", "backing-store /dev/x", "</target>", "b=2",
                           "<target iqn.y> </target>", "<targetless>", "c=3"}) {
    // The result is true for kept and dropped lines alike, so it does not tell a caller which one
    // happened; that is what the list in kept is for.
    EXPECT_TRUE(filter(line));
  }
  // The block opened and closed on one line leaves nothing open, or "<targetless>" and "c=3" would
  // be missing. "<targetless>" itself stays because white space has to follow the word "target".
  EXPECT_EQ(filter.kept, (std::vector<std::string>{"a=1", "b=2", "<targetless>", "c=3"}));
}

// Blocks as tgt-admin reads them: a comment neither opens nor closes one.
TEST(SysconfigTgtConfiguration, CommentsOpenAndCloseNoBlock) {
  // A block starts where "<target" in lower case is the first thing on a line after blanks. A tag
  // further along the line, in a comment or with a capital letter opens nothing, and kept lines
  // are stored whole with their comments.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> kept;
  } cases[] = {
      {"a comment naming a target",
       {"# see <target iqn.x>", "include /etc/tgt/conf.d/*.conf", "MaxBurstLength=1"},
       {"# see <target iqn.x>", "include /etc/tgt/conf.d/*.conf", "MaxBurstLength=1"}},
      {"a comment after a parameter",
       {"MaxBurstLength=1 # as <target iqn.x>", "default-driver iscsi"},
       {"MaxBurstLength=1 # as <target iqn.x>", "default-driver iscsi"}},
      {"a comment closing the block inside it",
       {"<target iqn.x>", "\t# </target> of the old layout", "\tinitiator-address 10.0.0.6",
        "</target>", "a=1"},
       {"a=1"}},
      {"a block start indented, with a comment after it",
       {"\t<target iqn.x>\t# indented", "\tbacking-store /dev/x", "\t</target>", "a=1"},
       {"a=1"}},
      {"a tab after the word", {"<target\tiqn.x>", "</target>", "a=1"}, {"a=1"}},
      {"other blocks and words are no target",
       {"<Target iqn.x>", "x <target iqn.y>", "a=1"},
       {"<Target iqn.x>", "x <target iqn.y>", "a=1"}},
  };
  for (const Case& c : cases) {
    // A new filter for each case, because an open block would carry over into the next one.
    CNonTargetFilter filter;
    for (const std::string& line : c.lines) filter(line);
    EXPECT_EQ(filter.kept, c.kept) << c.name;
  }
}

TEST(SysconfigTgtConfiguration, KeepsTheGlobalLinesOfARealConfiguration) {
  CNonTargetFilter filter;
  std::string text = testing::ReadFile(testing::CaptureDirectory() + "/etc-tgt-targets.sites");
  std::vector<std::string> lines;
  // split keeps empty pieces unless told otherwise, so blank lines reach the filter and stand as
  // "" in the expected list.
  boost::split(lines, text, [](char c) { return c == '\n'; });
  for (const std::string& line : lines) filter(line);
  // The closing comment after "MaxBurstLength" names a target and must not open a block; if it
  // did, the settings after it would be lost.
  EXPECT_EQ(filter.kept,
            (std::vector<std::string>{
                "# Empty targets configuration file -- please see the package",
                "# documentation directory for an example.", "#",
                "# You can drop individual config snippets into /etc/tgt/conf.d",
                "include /etc/tgt/conf.d/*.conf", "default-driver iscsi",
                "MaxBurstLength=262144 # as in <target iqn.vozizoduvivod:disk9.vol1.abc123> of "
                "the manual",
                "# <target iqn.vozizoduvivod:disk9.vol2.abc123> was retired",
                "FirstBurstLength=65536", "", "", "", ""}));
}

TEST(SysconfigTgtConfiguration, SettingLines) {
  StringPairs settings;
  // The value ends at the second "=", so the pair is "a" and "b", and "c" is dropped.
  EXPECT_TRUE(ParseTgtSetting("a=b=c", settings));
  EXPECT_TRUE(ParseTgtSetting(" MaxBurstLength= 4096", settings));
  // An empty value is still a setting; only a line without "=" outside a comment is refused.
  EXPECT_TRUE(ParseTgtSetting("\tkey =", settings));
  EXPECT_FALSE(ParseTgtSetting("default-driver iscsi", settings));
  // The comment is cut off before the value is read, so the "=" in "as=well" plays no part.
  EXPECT_TRUE(ParseTgtSetting("FirstBurstLength=65536 # <target x> as=well", settings));
  EXPECT_FALSE(ParseTgtSetting("# MaxBurstLength=1", settings));
  // An escaped # does not start a comment, and the backslash stays in the value.
  EXPECT_TRUE(ParseTgtSetting("a=x\\#y", settings));
  // Seven lines give five pairs in the order of the calls: a refused line adds nothing, and the
  // blanks around names and values are gone.
  EXPECT_EQ(settings, (StringPairs{{"a", "b"},
                                   {"MaxBurstLength", "4096"},
                                   {"key", ""},
                                   {"FirstBurstLength", "65536"},
                                   {"a", "x\\#y"}}));
}

TEST(SysconfigTgtConfiguration, TargetsAndIncludesOfAConfiguration) {
  // Letter case counts for targets and stores but not for includes. "Backing-Store" is passed
  // over, so iqn.b is listed with no stores, and "<Target" opens no block at all, while "INCLUDE"
  // is read. Backing and direct stores go into one list in file order.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::vector<std::string>>> targets;
    // Taken as written, a pattern such as *.conf included; the parser does not look for the files.
    std::vector<std::string> includes;
  } cases[] = {
      {"stores of both kinds, with and without '='",
       "<target iqn.a>\n backing-store /dev/a\n direct-store=/dev/b\n backing-store = /dev/c "
       "# c\n initiator-address 10.0.0.5\n</target>\n",
       {{"iqn.a", {"/dev/a", "/dev/b", "/dev/c"}}},
       {}},
      {"comments and case",
       "# <target iqn.old>\n<target iqn.b> # b\n # backing-store /dev/x\n Backing-Store /dev/y\n"
       "</target>\n<Target iqn.c>\nbacking-store /dev/z\n</Target>\n",
       {{"iqn.b", {}}},
       {}},
      {"include lines",
       "include /etc/tgt/conf.d/*.conf\nINCLUDE extra.conf\n<<include /x.conf>>\n",
       {},
       {"/etc/tgt/conf.d/*.conf", "extra.conf", "/x.conf"}},
      {"an include inside a block is no include",
       "<target iqn.d>\ninclude /y.conf\nbacking-store /dev/d\n</target>\n",
       {{"iqn.d", {"/dev/d"}}},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<ConfiguredTarget> targets;
    std::vector<std::string> includes;
    ParseTargetsConfiguration(c.text, targets, includes);
    // Reduced to name and stores, so that the two lists can be compared with == and printed by
    // gtest.
    std::vector<std::pair<std::string, std::vector<std::string>>> read;
    for (const ConfiguredTarget& t : targets) read.emplace_back(t.name, t.stores);
    EXPECT_EQ(read, c.targets) << c.name;
    EXPECT_EQ(includes, c.includes) << c.name;
  }
}

// tgt-admin -s of a real daemon serving etc-tgt-targets.sites (and its
// included file): every line of a target's ACL, addresses and names.
TEST(SysconfigTgtListing, ReadsEveryAclLineOfARealListing) {
  std::vector<ActiveTarget> targets;
  ParseTgtAdminShow(testing::ReadFile(testing::CaptureDirectory() + "/tgt-admin-show-sites.stdout"),
                    targets);
  // Stops here on another count, since the loop below reads four records by index.
  ASSERT_EQ(targets.size(), 4u);
  struct Expected {
    const char* id;
    const char* name;
    const char* store;
    // Several ACL lines of one target become one text, joined by commas without blanks in listing
    // order. An initiator name stands in it beside the addresses.
    const char* acl;
  } expected[] = {
      {"1", "iqn.2001-04.com.example:site.lun1", "/dev/disk/by-slot/5-part1", "ALL"},
      {"2", "iqn.2001-04.com.example:site.lun2", "/dev/disk/by-slot/4-part1", "ALL"},
      {"3", "iqn.vozizoduvivod:disk3.vol1.abc123", "/dev/disk/by-slot/3-part1",
       "10.0.0.5,10.0.0.6,iqn.1994-05.com.redhat:client"},
      {"4", "iqn.vozizoduvivod:disk3.vol2.abc123", "/dev/disk/by-slot/3-part2", "10.0.0.7"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(targets[i].id, expected[i].id);
    EXPECT_EQ(targets[i].name, expected[i].name);
    EXPECT_EQ(targets[i].backingStore, expected[i].store);
    EXPECT_EQ(targets[i].acl, expected[i].acl);
    EXPECT_EQ(targets[i].status, "ready");
  }
}

TEST(SysconfigValueChecks, RefusesWhatWouldChangeAFileStructure) {
  // Not passed to CheckConfigValue, yet it catches the messages logged there, so it has to exist
  // before the first check.
  testing::TestHost host;
  struct Case {
    // A std::string and not a char pointer, because one value holds a zero byte. It is built with
    // its length, 8, as a plain literal would end after "nul".
    std::string value;
    // The rules are bits and can be joined with "|", as in the last case, where an empty value
    // passes three of them. A backslash is refused only at the end, where it could swallow the
    // line feed that follows.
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
    // The value in the failure text is escaped, or its line feeds and zero byte would garble the
    // report.
    EXPECT_EQ(CheckConfigValue(c.value, c.rules, "test value", "owner"), c.allowed)
        << EscapeForLog(c.value);
  }
  // The log gets the line feed as the two characters \n, so that a refused value cannot break a
  // log line in two.
  EXPECT_TRUE(
      host.Logged(50, "Refused test value \"two\\nlines\" of 'owner': it holds a line feed"));
  EXPECT_TRUE(host.Logged(50, "it holds white space"));
  // Ten of the thirteen cases are refused and each logs one message; the three allowed ones log
  // none.
  EXPECT_EQ(host.CountLogged(50, "Refused test value"), 10u);
}

}  // namespace
}  // namespace nk
