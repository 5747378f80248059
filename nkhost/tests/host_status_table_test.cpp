// The status table with the longest names the module makes: slot and volume
// numbers of several digits, an iSCSI name with a long serial number, long
// device names and a long NFS client list. Every value is printed whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nkhost/full_status.h"
#include "nkhost/status_view.h"

namespace nk {
namespace nkhost {
namespace {

const char kSerialIqn[] = "iqn.vozizoduvivod:disk1024.vol16.nv2019a0042x7k3q9z1c8";
const char kShortIqn[] = "iqn.vozizoduvivod:disk1024.vol15.er";
const char kClients[] =
    "192.168.100.201,192.168.100.202,192.168.100.203,backup-client-07.storage.example.org,"
    "10.0.0.0/24,*.cameras.example.org";

std::string LongestStatus() {
  return std::string(
             "<?xml ?><Zorv Delta=\"0\"><NetworkStorage ID=\"4456448\" ISCSIPort=\"3260\" "
             "HasNFSSupport=\"1\" OplocksEnabled=\"1\"><Global><tgt/><Samba/></Global>"
             "<Disk ID=\"1024\" Name=\"/dev/nvme12n1\" Size=\"14904\" MinVolumes=\"1\" "
             "MaxVolumes=\"16\" Volumes=\"16\"/>"
             "<Disk ID=\"3\" Name=\"/dev/sdaa\" Size=\"7\" MinVolumes=\"1\" MaxVolumes=\"1\" "
             "Volumes=\"1\"/>"
             "<Volume ID=\"16\" Disk=\"1024\" Name=\"/dev/nvme12n1p16\" SizeGB=\"931\" "
             "Location=\"") +
         kSerialIqn +
         "\" Type=\"2\" AllowedAddress=\"iqn.1993-08.org.debian:01:5e1f2b3c4d5e\"/>"
         "<Volume ID=\"15\" Disk=\"1024\" Name=\"/dev/nvme12n1p15\" SizeGB=\"931\" Location=\"" +
         kShortIqn +
         "\" Type=\"2\" AllowedAddress=\"10.0.0.9\"/>"
         "<Volume ID=\"14\" Disk=\"1024\" Name=\"/dev/nvme12n1p14\" SizeGB=\"931\" "
         "Location=\"/nfs1024.14\" Type=\"4\" AllowedAddress=\"" +
         kClients +
         "\"/>"
         "<Volume ID=\"13\" Disk=\"1024\" Name=\"/dev/nvme12n1p13\" SizeGB=\"931\" "
         "Location=\"/mnt/zorv/1024.13\" Type=\"1\" UserName=\"admin\" Password=\"x\" "
         "OplocksEnabled=\"1\"/>"
         "<Volume ID=\"1\" Disk=\"3\" Name=\"/dev/sdaa1\" SizeGB=\"7\" Location=\"\" "
         "Type=\"0\"/></NetworkStorage></Zorv>";
}

TEST(StatusTableTest, TheLongestNamesArePrintedWhole) {
  FullStatus status;
  ASSERT_TRUE(ParseFullStatus(LongestStatus(), status));
  std::string table = FormatFullStatus(status);
  const std::string volumeLines[] = {
      "  VOLUME   DEVICE            SIZE     TYPE   LOCATION                             "
      "ADDRESS/USER                            OPLOCKS\n",
      "  1024.16  /dev/nvme12n1p16  931 GiB  iscsi  (below)                              "
      "iqn.1993-08.org.debian:01:5e1f2b3c4d5e  -\n",
      "      LOCATION: iqn.vozizoduvivod:disk1024.vol16.nv2019a0042x7k3q9z1c8\n",
      "  1024.15  /dev/nvme12n1p15  931 GiB  iscsi  iqn.vozizoduvivod:disk1024.vol15.er  "
      "10.0.0.9                                -\n",
      "  1024.14  /dev/nvme12n1p14  931 GiB  nfs    /nfs1024.14                          "
      "(below)                                 -\n",
      "      ADDRESS/USER: 192.168.100.201,192.168.100.202,192.168.100.203,"
      "backup-client-07.storage.example.org,10.0.0.0/24,*.cameras.example.org\n",
      "  1024.13  /dev/nvme12n1p13  931 GiB  samba  /mnt/zorv/1024.13                    "
      "admin                                   on\n",
      "  3.1      /dev/sdaa1        7 GiB    none   -                                    "
      "-                                       -\n",
  };
  std::string expected =
      "Network storage: 2 disks, 5 volumes\n"
      "  NFS support: yes   global oplocks: on   iSCSI port: 3260\n"
      "  tgt parameters: (none)\n"
      "  Samba parameters: (none)\n"
      "Disks:\n"
      "  SLOT  DEVICE         SIZE       VOLUMES  MIN  MAX  HEALTH\n"
      "  1024  /dev/nvme12n1  14904 GiB  16       1    16   -\n"
      "  3     /dev/sdaa      7 GiB      1        1    1    -\n"
      "Volumes:\n";
  for (const std::string& line : volumeLines) expected += line;
  EXPECT_EQ(table, expected);
}

// Whatever the layout, no identifier is cut: each appears whole, up to the
// end of its line or a blank after it.
TEST(StatusTableTest, NoIdentifierIsCut) {
  FullStatus status;
  ASSERT_TRUE(ParseFullStatus(LongestStatus(), status));
  std::string table = FormatFullStatus(status);
  const std::vector<std::string> values = {
      kSerialIqn,      kShortIqn,           kClients,
      "/dev/nvme12n1", "/dev/nvme12n1p16",  "/dev/nvme12n1p14",
      "/nfs1024.14",   "/mnt/zorv/1024.13", "iqn.1993-08.org.debian:01:5e1f2b3c4d5e",
      "1024.16",       "14904 GiB",         "/dev/sdaa1",
  };
  for (const std::string& value : values) {
    size_t at = table.find(value);
    ASSERT_NE(at, std::string::npos) << value << " is not whole in:\n" << table;
    char after = at + value.size() < table.size() ? table[at + value.size()] : '\n';
    EXPECT_TRUE(after == ' ' || after == '\n') << value << " runs on into '" << after << "'";
  }
}

}  // namespace
}  // namespace nkhost
}  // namespace nk
