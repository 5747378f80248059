// ReadHostMessage: the one reading of a host message that the preview and the
// worker share.
#include <gtest/gtest.h>

#include <string>

#include "manager/host_message.h"

namespace nk {
namespace {

// One line per element read, in the order of the message.
std::string Describe(const HostMessage& message) {
  // Both early results carry no newline and nothing further, as there is no content to describe.
  // The table's texts have to match that exactly.
  if (!message.parsed) return "unparsed";
  if (!message.hasRoot) return "no Zorv";
  std::string out = "delta " + (message.delta ? std::to_string(*message.delta) : "-");
  if (message.hasServers) out += " servers";
  out += "\n";
  // Within one storage element the disks come first, then the volumes, then the global part,
  // wherever they stood in the message, since they are kept in separate lists.
  for (const StorageRequest& storage : message.storage) {
    out += storage.ours ? "storage ours\n" : "storage other\n";
    for (const DiskRequest& disk : storage.disks) {
      out += " disk " + std::to_string(disk.slot) + " count " + std::to_string(disk.count) + "\n";
    }
    for (const VolumeRequest& volume : storage.volumes) {
      // The quotes keep an empty address apart from a missing one: "address ''" against "no
      // address".
      out += " volume " + std::to_string(volume.slot) + "." + std::to_string(volume.volume) +
             " type " + std::to_string(volume.type) + " oplocks " + std::to_string(volume.oplocks) +
             (volume.address ? " address '" + *volume.address + "'" : " no address") + "\n";
    }
    if (storage.global) {
      out += " global";
      // The flag is printed apart from the entries, so an element that is present but empty shows
      // as "tgt{}" and an absent one not at all.
      if (storage.global->hasTgt) {
        out += " tgt{";
        for (const auto& set : storage.global->tgt) out += set.first + "=" + set.second + ";";
        out += "}";
      }
      if (storage.global->hasSamba) {
        out += " samba{";
        for (const auto& set : storage.global->samba) out += set.first + "=" + set.second + ";";
        out += "}";
      }
      out += "\n";
    }
  }
  return out;
}

// The read member is the exact text Describe must return, and name labels the case in a failure.
struct ReadCase {
  const char* name;
  const char* text;
  const char* read;
};

// Storage with ID 4456448 counts as ours; another ID or none does not. For oplocks, absent or not
// a number reads as 0, a non-zero number as 1 and an explicit 0 as 2, so "5" gives 1 and "no"
// gives 0. In the case of missing attributes only volume 3.2 is complete, so it alone remains. In
// the global case the second Set makes a=2, b lacks a value, and the later tgt with c is ignored.
const ReadCase kReadCases[] = {
    {"not xml", "<Zorv Delta=\"1\">", "unparsed"},
    {"no root", "<Other Delta=\"1\"/>", "no Zorv"},
    {"delta not a number", "<Zorv Delta=\"one\"/>", "delta -\n"},
    {"serial number message", "<Zorv Delta=\"0\"><Servers/></Zorv>", "delta 0 servers\n"},
    {"every storage element in order, ours or not",
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"7\"><Disk ID=\"1\" Volumes=\"2\"/></NetworkStorage>"
     "<NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Volumes=\"4\"/></NetworkStorage>"
     "<NetworkStorage/></Zorv>",
     "delta 1\nstorage other\n disk 1 count 2\nstorage ours\n disk 3 count 4\nstorage other\n"},
    {"elements without their required attributes are left out",
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Disk ID=\"3\"/><Disk Volumes=\"2\"/>"
     "<Volume ID=\"1\" Disk=\"3\"/><Volume ID=\"1\" Type=\"1\"/><Volume Disk=\"3\" Type=\"1\"/>"
     "<Volume ID=\"x\" Disk=\"3\" Type=\"1\"/><Volume ID=\"2\" Disk=\"3\" Type=\"4\"/>"
     "</NetworkStorage></Zorv>",
     "delta 1\nstorage ours\n volume 3.2 type 4 oplocks 0 no address\n"},
    {"address given, empty or absent; oplocks absent, non-zero or 0",
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\">"
     "<Volume ID=\"1\" Disk=\"3\" Type=\"2\" AllowedAddress=\"10.0.0.7\" OplocksEnabled=\"5\"/>"
     "<Volume ID=\"2\" Disk=\"3\" Type=\"4\" AllowedAddress=\"\" OplocksEnabled=\"0\"/>"
     "<Volume ID=\"1\" Disk=\"3\" Type=\"1\" OplocksEnabled=\"no\"/></NetworkStorage></Zorv>",
     "delta 1\nstorage ours\n volume 3.1 type 2 oplocks 1 address '10.0.0.7'\n"
     " volume 3.2 type 4 oplocks 2 address ''\n volume 3.1 type 1 oplocks 0 no address\n"},
    {"global: first tgt and first Samba child, a later Set replaces, incomplete ones skipped",
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Global>"
     "<tgt><Set Name=\"a\" Value=\"1\"/><Set Name=\"a\" Value=\"2\"/><Set Name=\"b\"/></tgt>"
     "<tgt><Set Name=\"c\" Value=\"3\"/></tgt><Samba/></Global><Global><tgt/></Global>"
     "</NetworkStorage></Zorv>",
     "delta 1\nstorage ours\n global tgt{a=2;} samba{}\n"},
    {"global without tgt and Samba",
     "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Global/></NetworkStorage></Zorv>",
     "delta 1\nstorage ours\n global\n"},
};

TEST(ReadHostMessageTest, ReadsEveryElementAsTheTableSays) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    // Compares the complete description, so an element read in excess fails a case just as a
    // missing one does. EXPECT lets the remaining cases run after a failure.
    EXPECT_EQ(Describe(ReadHostMessage(c.text)), c.read);
  }
}

}  // namespace
}  // namespace nk
