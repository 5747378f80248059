// The host's own reading and writing of documents: execution requests, the
// requests it builds, how it reads them back, and the readable forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "nkhost/execute_request.h"
#include "nkhost/full_status.h"
#include "nkhost/global_parameters.h"
#include "nkhost/received_document.h"
#include "nkhost/request_builder.h"
#include "nkhost/request_plan.h"
#include "nkhost/status_view.h"

namespace nk {
namespace nkhost {
namespace {

// Builds one channel message as raw bytes: the header copied from memory, then the payload.
// sizeDelta changes the size the header declares but not the bytes that follow, so a delta of 1
// yields a message claiming one byte more than it has. The id is fixed, and the parsing test below
// expects the same value back.
std::string Message(int32_t mode, const std::string& payload, uint32_t type = NK_MSG_EXECUTE,
                    int sizeDelta = 0) {
  ChannelHeader header;
  header.size = static_cast<uint32_t>(sizeof header + payload.size() + sizeDelta);
  header.id = 0x4400007;
  header.type = type;
  header.value = mode;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  return bytes + payload;
}

// Runs ParseExecuteRequest on well-formed messages and checks how the payload is split at NUL
// bytes. In these cases a mode that includes 8 (10, 12, 26) takes a leading string into first, one
// that includes 16 (18, 26) takes one into second, and the rest becomes argv.
TEST(ExecuteRequestTest, ArgumentsFollowTheLeadingStringsOfTheMode) {
  using std::string;
  struct Case {
    int32_t mode;
    // The strings hold NUL bytes, so the cases pass explicit lengths; a plain literal would end at
    // its first NUL. For "lsblk\0-bnr\0/dev/sdb" that is 5 + 1 + 4 + 1 + 8 = 19 bytes. A changed
    // payload needs its length recounted.
    string payload;
    string first, second;
    std::vector<string> argv;
  };
  // NUL separates arguments rather than ending them: "prog\0" gives "prog" and an empty argument,
  // and two NULs in a row keep the empty argument between them. A leading string may be empty too,
  // but its NUL must be there, as in "\0parted\0-s" with mode 12.
  const std::vector<Case> cases = {
      {2, string("lsblk\0-bnr\0/dev/sdb", 19), "", "", {"lsblk", "-bnr", "/dev/sdb"}},
      {12, string("\0parted\0-s", 10), "", "", {"parted", "-s"}},
      {10, string("x\0a", 3), "x", "", {"a"}},
      {26, string("one\0two\0prog", 12), "one", "two", {"prog"}},
      {18, string("two\0prog\0", 9), "", "two", {"prog", ""}},
      {2, string("prog\0\0last", 10), "", "", {"prog", "", "last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string bytes = Message(c.mode, c.payload);
    // A fresh request for each case, so no argument left by an earlier parse can satisfy the
    // comparisons.
    ExecuteRequest request;
    std::string error;
    ASSERT_TRUE(ParseExecuteRequest(bytes.data(), bytes.size(), request, error)) << error;
    EXPECT_EQ(request.id, 0x4400007u);
    EXPECT_EQ(request.mode, c.mode);
    EXPECT_EQ(request.first, c.first);
    EXPECT_EQ(request.second, c.second);
    EXPECT_EQ(request.argv, c.argv);
  }
}

TEST(ExecuteRequestTest, MalformedMessagesAreRejected) {
  struct Case {
    std::string bytes;
    // A fragment of the expected error text, not the full message. It ties each rejection to its
    // intended cause, so a message refused for some other reason still fails the test.
    const char* reason;
  };
  // The cases break one rule each: the declared size, the message type, the NUL that ends a
  // leading string, the presence of a program name, and the length of the header. "ls" with mode 8
  // has no NUL, so there is no complete first string. The last case bypasses Message, which would
  // have supplied a full header.
  const std::vector<Case> cases = {
      {Message(2, "ls", NK_MSG_EXECUTE, 1), "does not match"},
      {Message(2, "ls", NK_MSG_STDOUT), "not an execution request"},
      {Message(8, "ls"), "first string"},
      {Message(24, std::string("a\0b", 3)), "second string"},
      {Message(2, ""), "program name"},
      {Message(12, std::string("\0", 1)), "program name"},
      {std::string(8, '\0'), "shorter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ExecuteRequest request;
    std::string error;
    EXPECT_FALSE(ParseExecuteRequest(c.bytes.data(), c.bytes.size(), request, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Compares the built requests as exact text, so attribute order, spacing and the XML declaration
// are part of what is checked. A harmless-looking reordering in a builder fails here.
TEST(RequestBuilderTest, RequestsAreTheModulesConfigurationMessages) {
  // The shared opening of the requests that address NetworkStorage. The serial request at the end
  // has Delta="0" instead and so spells out its own.
  const char* kStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Zorv Delta=\"1\">";
  std::string address = "10.0.0.0/8 192.168.1.5";
  EXPECT_EQ(BuildStatusRequest(), std::string(kStart) + "<NetworkStorage ID=\"4456448\"/></Zorv>");
  EXPECT_EQ(BuildRepartitionRequest(3, 2),
            std::string(kStart) +
                "<NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Volumes=\"2\"/></NetworkStorage>"
                "</Zorv>");
  // The arguments are disk, then volume, while the element writes the volume first as ID: (3, 1)
  // becomes ID="1" Disk="3". A null address leaves out AllowedAddress, and an oplocks value of 0
  // is written out as "0".
  EXPECT_EQ(BuildPublishRequest(3, 1, kTypeSamba, nullptr, 0),
            std::string(kStart) +
                "<NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\" "
                "OplocksEnabled=\"0\"/></NetworkStorage></Zorv>");
  // The opposite choice of optional attributes: an address is given, and -1 for oplocks means no
  // OplocksEnabled attribute at all, which differs from 0.
  EXPECT_EQ(BuildPublishRequest(2, 4, kTypeNfs, &address, -1),
            std::string(kStart) +
                "<NetworkStorage ID=\"4456448\"><Volume ID=\"4\" Disk=\"2\" Type=\"4\" "
                "AllowedAddress=\"10.0.0.0/8 192.168.1.5\"/></NetworkStorage></Zorv>");
  // The first list goes into tgt and the second into Samba. Values are escaped for use inside
  // double quotes: W&G becomes W&amp;G, and the quotes around x become &quot;.
  EXPECT_EQ(
      BuildGlobalRequest({{"MaxRecvDataSegmentLength", "65536"}},
                         {{"workgroup", "W&G"}, {"server string", "\"x\""}}),
      std::string(kStart) +
          "<NetworkStorage ID=\"4456448\"><Global><tgt><Set Name=\"MaxRecvDataSegmentLength\" "
          "Value=\"65536\"/></tgt><Samba><Set Name=\"workgroup\" Value=\"W&amp;G\"/><Set "
          "Name=\"server string\" Value=\"&quot;x&quot;\"/></Samba></Global>"
          "</NetworkStorage></Zorv>");
  EXPECT_EQ(BuildSerialRequest(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Zorv Delta=\"0\"><Servers/></Zorv>");
}

TEST(RequestPlanTest, ARequestIsReadAsTheModuleReadsIt) {
  RequestPlan plan;
  std::string error;
  // The input mixes usable elements with ones to pass over: volume 2 has no Type, disk 4 has no
  // Volumes, and disk 9 sits under a NetworkStorage with another ID. Attributes in single quotes
  // are accepted as well.
  ASSERT_TRUE(PlanRequest(
      "<Zorv Delta='1'><NetworkStorage ID='4456448'><Volume ID='1' Disk='3' Type='2'/>"
      "<Volume ID='2' Disk='3'/><Disk ID='3' Volumes='2'/><Disk ID='4'/>"
      "<Global><Samba><Set Name='a' Value='1'/><Set Name='b'/></Samba></Global>"
      "</NetworkStorage><NetworkStorage ID='7'><Disk ID='9' Volumes='1'/></NetworkStorage>"
      "<NetworkStorage ID='4456448'><Global><tgt><Set Name='t' Value='2'/></tgt></Global>"
      "</NetworkStorage></Zorv>",
      plan, error))
      << error;
  EXPECT_TRUE(plan.expectsPreview);
  ASSERT_EQ(plan.disks.size(), 1u);  // incomplete and foreign elements are skipped
  EXPECT_EQ(plan.disks[0].slot, 3);
  EXPECT_EQ(plan.disks[0].count, 2);
  ASSERT_EQ(plan.volumes.size(), 1u);
  EXPECT_EQ(plan.volumes[0].type, kTypeIscsi);
  // A later "Global" empties both lists before it fills its own.
  EXPECT_TRUE(plan.hasGlobal);
  // The first Global had set Samba parameter a to 1. The second has just a tgt section, yet a is
  // gone, so Global sections replace one another and are not merged.
  EXPECT_TRUE(plan.samba.empty());
  EXPECT_EQ(plan.tgt, (std::vector<Parameter>{{"t", "2"}}));

  // The plan is reused on purpose. It still holds disk 3 from the parse above, so a size of 1
  // below shows that PlanRequest discards earlier contents.
  ASSERT_TRUE(
      PlanRequest("<Zorv Delta='1'><NetworkStorage ID='7'/><NetworkStorage "
                  "ID='4456448'><Disk ID='1' Volumes='1'/></NetworkStorage></Zorv>",
                  plan, error));
  EXPECT_FALSE(plan.expectsPreview);  // only the first NetworkStorage counts for the answer
  EXPECT_EQ(plan.disks.size(), 1u);

  // The same root and content that BuildSerialRequest produces, here without the XML declaration.
  ASSERT_TRUE(PlanRequest("<Zorv Delta='0'><Servers/></Zorv>", plan, error));
  EXPECT_TRUE(plan.serial);
  EXPECT_FALSE(plan.expectsPreview);

  // Plain text, mismatched tags and empty input make PlanRequest return false, unlike incomplete
  // elements in well-formed XML, which are skipped.
  EXPECT_FALSE(PlanRequest("not xml", plan, error));
  EXPECT_FALSE(PlanRequest("<a><b></a>", plan, error));
  EXPECT_FALSE(PlanRequest("", plan, error));
}

// Covers both halves of a parameter update: MergeParameters computes the list to be written, and
// CheckParameters compares a list read back with what was wanted. The final bool of the merge, and
// the one before failures in the check, make names match without regard to case, as used for
// Samba.
TEST(GlobalParametersTest, AChangeKeepsTheRestOfTheList) {
  std::vector<Parameter> current = {
      {"workgroup", "WORKGROUP"}, {"log file", "/var/log/x"}, {"server role", "standalone server"}};
  // "Log File" matches "log file", so the entry keeps its place and its spelling and takes the new
  // value. "oplocks" matches nothing and is appended, and "server role" is dropped because it is
  // in the removal list.
  EXPECT_EQ(
      MergeParameters(current, {{"Log File", "/tmp/y"}, {"oplocks", "no"}}, {"server role"}, true),
      (std::vector<Parameter>{
          {"workgroup", "WORKGROUP"}, {"log file", "/tmp/y"}, {"oplocks", "no"}}));
  // tgt names keep their case.
  EXPECT_EQ(MergeParameters({{"A", "1"}}, {{"a", "2"}}, {}, false),
            (std::vector<Parameter>{{"A", "1"}, {"a", "2"}}));

  std::vector<std::string> failures;
  // The lists are the wanted parameters, the names that must be gone, and those found. " /tmp/y "
  // counts as equal to "/tmp/y", so surrounding blanks are ignored. Failures come in the order of
  // the wanted list, followed by names that should have been removed.
  CheckParameters("Samba", {{"log file", "/tmp/y"}, {"oplocks", "no"}, {"x", "1"}}, {"workgroup"},
                  {{"Log File", " /tmp/y "}, {"oplocks", "yes"}, {"workgroup", "W"}}, true,
                  failures);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "Samba parameter 'oplocks' is 'yes', not 'no', after the update",
                          "Samba parameter 'x' is missing after the update",
                          "Samba parameter 'workgroup' is still set after the update"}));
}

// A full status used by the table test and by the document recognition test below. Its three
// volumes differ deliberately: a Samba one with user and password, an iSCSI one with an address,
// and one of type 0 with an empty location. The NetworkStorage element has no OplocksEnabled.
const char kFullStatus[] =
    "<?xml ?><Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\" ISCSIPort=\"3260\" "
    "RestoreDefault=\"0\" UpdateGlobal=\"0\" HasNFSSupport=\"1\"><Global><tgt><Set "
    "Name=\"MaxRecvDataSegmentLength\" Value=\"262144\"/></tgt><Samba><Set Name=\"workgroup\" "
    "Value=\"WORKGROUP\"/><Set Name=\"oplocks\" Value=\"no\"/></Samba></Global><Disk ID=\"3\" "
    "Name=\"/dev/sdb\" Size=\"931\" MinVolumes=\"1\" MaxVolumes=\"16\" Volumes=\"3\"/><Volume "
    "ID=\"1\" Disk=\"3\" Name=\"/dev/sdb1\" SizeGB=\"310\" Location=\"/mnt/zorv/3.1\" "
    "Type=\"1\" UserName=\"admin\" Password=\"secret\" OplocksEnabled=\"0\"/><Volume ID=\"2\" "
    "Disk=\"3\" Name=\"/dev/sdb2\" SizeGB=\"310\" Location=\"iqn.vozizoduvivod:disk3.vol2.ab\" "
    "Type=\"2\" AllowedAddress=\"10.0.0.9\"/><Volume ID=\"3\" Disk=\"3\" Name=\"/dev/sdb3\" "
    "SizeGB=\"310\" Location=\"\" Type=\"0\"/></NetworkStorage></Zorv>";

TEST(StatusViewTest, TheFullStatusIsATableOfDisksAndVolumes) {
  FullStatus status;
  ASSERT_TRUE(ParseFullStatus(kFullStatus, status));
  std::string table = FormatFullStatus(status);
  // Columns are as wide as their longest cell plus two spaces, so a longer name in the input
  // shifts the whole table. A volume is labelled disk.volume, as in 3.1, and missing or empty
  // values print as "-". Global oplocks is "-" although the Samba list says oplocks = no, because
  // the figure comes from the OplocksEnabled attribute and not from that list.
  EXPECT_EQ(table,
            "Network storage: 1 disk, 3 volumes\n"
            "  NFS support: yes   global oplocks: -   iSCSI port: 3260\n"
            "  tgt parameters:\n"
            "    MaxRecvDataSegmentLength = 262144\n"
            "  Samba parameters:\n"
            "    workgroup = WORKGROUP\n"
            "    oplocks = no\n"
            "Disks:\n"
            "  SLOT  DEVICE    SIZE     VOLUMES  MIN  MAX  HEALTH\n"
            "  3     /dev/sdb  931 GiB  3        1    16   -\n"
            "Volumes:\n"
            "  VOLUME  DEVICE     SIZE     TYPE   LOCATION                         ADDRESS/USER  "
            "OPLOCKS\n"
            "  3.1     /dev/sdb1  310 GiB  samba  /mnt/zorv/3.1                    admin         "
            "off\n"
            "  3.2     /dev/sdb2  310 GiB  iscsi  iqn.vozizoduvivod:disk3.vol2.ab  10.0.0.9      "
            "-\n"
            "  3.3     /dev/sdb3  310 GiB  none   -                                -             "
            "-\n");
  // The input does carry this password for volume 3.1, next to the user name that the table shows.
  EXPECT_EQ(table.find("secret"), std::string::npos);
}

// A module that knows the disks' health says so in each "Disk": a column,
// and the figures below the table.
TEST(StatusViewTest, EachDisksHealthWhereTheModuleGivesIt) {
  FullStatus status;
  // Disk 5 has neither Health nor HealthDetail, which covers a status where some disks report and
  // others do not.
  ASSERT_TRUE(ParseFullStatus(
      "<Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\"><Global><tgt/></Global>"
      "<Disk ID=\"3\" Name=\"/dev/sdb\" Size=\"7452\" MinVolumes=\"1\" MaxVolumes=\"2\" "
      "Volumes=\"0\" Health=\"warning\" HealthDetail=\"assessment passed; reallocated 12, "
      "pending 8, offline uncorrectable 2\"/>"
      "<Disk ID=\"4\" Name=\"/dev/sdc\" Size=\"7452\" MinVolumes=\"1\" MaxVolumes=\"2\" "
      "Volumes=\"0\" Health=\"failing\" HealthDetail=\"the kernel has set its device offline\"/>"
      "<Disk ID=\"5\" Name=\"/dev/sdd\" Size=\"7452\" MinVolumes=\"1\" MaxVolumes=\"2\" "
      "Volumes=\"0\"/></NetworkStorage></Zorv>",
      status));
  ASSERT_EQ(status.disks.size(), 3u);
  EXPECT_EQ(status.disks[0].health, "warning");
  // An absent Health attribute is read as an empty string, which the table then prints as "-".
  EXPECT_EQ(status.disks[2].health, "");
  std::string table = FormatFullStatus(status);
  // Searches for a part of the output, so the lines before the disk table are left to the other
  // tests. Disk 5 has no detail and gets no line under "Disk health:".
  EXPECT_NE(
      table.find("Disks:\n"
                 "  SLOT  DEVICE    SIZE      VOLUMES  MIN  MAX  HEALTH\n"
                 "  3     /dev/sdb  7452 GiB  0        1    2    warning\n"
                 "  4     /dev/sdc  7452 GiB  0        1    2    failing\n"
                 "  5     /dev/sdd  7452 GiB  0        1    2    -\n"
                 "Disk health:\n"
                 "  3: assessment passed; reallocated 12, pending 8, offline uncorrectable 2\n"
                 "  4: the kernel has set its device offline\n"),
      std::string::npos)
      << table;
}

TEST(StatusViewTest, NoDisksAndNoSambaGlobalSection) {
  FullStatus status;
  // An empty tgt element and an absent Samba element mean different things: the first prints as
  // "(none)", the second as a missing [global] section. With no disks, both tables are left out
  // along with their headings.
  ASSERT_TRUE(
      ParseFullStatus("<Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\" "
                      "ISCSIPort=\"3260\" HasNFSSupport=\"0\" OplocksEnabled=\"1\">"
                      "<Global><tgt/></Global></NetworkStorage></Zorv>",
                      status));
  EXPECT_EQ(FormatFullStatus(status),
            "Network storage: no disks\n"
            "  NFS support: no   global oplocks: on   iSCSI port: 3260\n"
            "  tgt parameters: (none)\n"
            "  Samba parameters: (smb.conf has no [global] section)\n");
  // Well-formed XML is not enough; without a NetworkStorage element the parse returns false.
  EXPECT_FALSE(ParseFullStatus("<Zorv/>", status));
}

TEST(StatusViewTest, DocumentsAreRecognisedAndStatusesReadOnALine) {
  struct Case {
    uint32_t kind;
    std::string text;
    DocumentForm form;
    // The expected one-line form, compared just for operation statuses and module information; the
    // other forms leave it empty.
    std::string line;
  };
  // The status number sets the wording: 6 is in progress, 0 is ok and -5 is failed. A volume's
  // label puts the disk first, so ID="2" with Disk="3" reads 3.2. Text that is not valid XML is
  // classified as kOther, the same as an unknown root element.
  const std::vector<Case> cases = {
      {NK_KIND_OPERATION_STATUS,
       "<?xml ?><Zorv><NetworkStorage ID=\"4456448\"><Volume ID=\"2\" Status=\"6\" "
       "Disk=\"3\"/></NetworkStorage></Zorv>",
       DocumentForm::kOperationStatus,
       "Status of volume 3.2: 6 in progress (creating the filesystem or the iSCSI target)"},
      {NK_KIND_OPERATION_STATUS,
       "<Zorv><NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Status=\"-5\"/></NetworkStorage>"
       "</Zorv>",
       DocumentForm::kOperationStatus,
       "Status of disk 3: -5 failed (repartitioning failed or the partition nodes are not "
       "valid)"},
      {NK_KIND_OPERATION_STATUS,
       "<Zorv><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Status=\"0\" Disk=\"2\"/>"
       "</NetworkStorage></Zorv>",
       DocumentForm::kOperationStatus, "Status of volume 2.1: 0 ok (done)"},
      {NK_KIND_DOCUMENT, kFullStatus, DocumentForm::kFullStatus, ""},
      {NK_KIND_DOCUMENT,
       "<?xml ?><Zorv Delta=\"0\"><Modules><Module Name=\"Tessan\" ID=\"4456448\" "
       "Version=\"1.0.0.1\"><Library Name=\"tgt\" Filename=\"tgtadm\" Version=\"1.0.85\"/>"
       "</Module></Modules></Zorv>",
       DocumentForm::kModuleInformation,
       "Module Tessan (ID 4456448) version 1.0.0.1; library tgt (tgtadm) version 1.0.85"},
      {NK_KIND_DOCUMENT, "<Other/>", DocumentForm::kOther, ""},
      {NK_KIND_DOCUMENT, "<broken", DocumentForm::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReceivedDocument document;
    document.kind = c.kind;
    document.text = c.text;
    // Works from kind and text, filling in form and, for an operation status, the parsed operation
    // that is formatted below. Module information is instead formatted from the raw text.
    ClassifyDocument(document);
    EXPECT_EQ(document.form, c.form);
    if (c.form == DocumentForm::kOperationStatus) {
      EXPECT_EQ(FormatOperationStatus(document.operation), c.line);
    }
    if (c.form == DocumentForm::kModuleInformation) {
      EXPECT_EQ(FormatModuleInformation(c.text), c.line);
    }
  }
}

TEST(StatusViewTest, PasswordsAreMaskedInRawDocuments) {
  // The mask is eight asterisks whatever the value's length, so "qw&amp;pt" and "x" look alike
  // afterwards. The original quote character is kept, and OldPassword is untouched because the
  // name has to match whole, not as the end of a longer one.
  EXPECT_EQ(MaskPasswords("<V UserName=\"admin\" Password=\"qw&amp;pt\" OplocksEnabled=\"1\"/>"
                          "<V Password='x'/><V OldPassword=\"keep\"/>"),
            "<V UserName=\"admin\" Password=\"********\" OplocksEnabled=\"1\"/>"
            "<V Password='********'/><V OldPassword=\"keep\"/>");
  // With no complete quoted value after the name, the text comes back unchanged; this input and
  // the next check that the scan copes with reaching the end of the string.
  EXPECT_EQ(MaskPasswords("Password="), "Password=");
  EXPECT_EQ(MaskPasswords(" Password=\"unterminated"), " Password=\"unterminated");
}

}  // namespace
}  // namespace nkhost
}  // namespace nk
