/*
 * Turns parsed status records and raw XML into text for people. FormatFullStatus builds rows of
 * strings and hands them to Table, which measures the columns before it writes anything; small
 * helpers put a dash where a value was not given. The one-line forms for the module and for an
 * operation share no state with it. MaskPasswords works on the text itself without parsing, so the
 * rest of the document comes through byte for byte.
 */
#include "nkhost/status_view.h"

#include <tinyxml2.h>

#include <algorithm>
#include <vector>

namespace nk {
namespace nkhost {
namespace {

using Row = std::vector<std::string>;

// Longer values (an NFS client list, an iSCSI name with a long serial number)
// leave their column for a line of their own below the row, whole, so that
// one of them does not stretch every row beyond the screen.
constexpr size_t kLongValue = 48;
const char kBelow[] = "(below)";

// The first row names the columns. Values are never cut.
std::string Table(const std::vector<Row>& rows, const std::string& indent) {
  // The first pass finds the width of each column. Rows may differ in length, so the list grows to
  // the longest one.
  std::vector<size_t> widths;
  for (const Row& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      // A value of 48 bytes still counts in full; one of 49 counts as the 7 of "(below)", which
      // stands in its place.
      size_t width = row[i].size() > kLongValue ? sizeof kBelow - 1 : row[i].size();
      widths[i] = std::max(widths[i], width);
    }
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line = indent;
    std::string below;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string cell = row[i];
      if (cell.size() > kLongValue) {
        // The line below is labelled with the column's name from the first row; a cell beyond that
        // row gets an empty label.
        below += indent + "    " + (i < rows[0].size() ? rows[0][i] : std::string()) + ": " + cell +
                 "\n";
        cell = kBelow;
      }
      line += cell;
      // The width was taken from the cell as it now stands, so the subtraction cannot fall below
      // zero. With SLOT as the widest cell, a slot "3" gets 4 - 1 + 2 = 5 blanks. The last column
      // gets no padding.
      if (i + 1 < row.size()) line += std::string(widths[i] - cell.size() + 2, ' ');
    }
    out += line + "\n" + below;
  }
  return out;
}

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

// A negative flag means the setting was not given, which differs from off.
std::string OnOff(int32_t flag) {
  if (flag < 0) return "-";
  return flag != 0 ? "on" : "off";
}

std::string Size(const std::string& gib) {
  return gib.empty() ? "-" : gib + " GiB";
}

std::string Parameters(const std::vector<Parameter>& parameters) {
  if (parameters.empty()) return " (none)\n";
  std::string out = "\n";
  for (const Parameter& parameter : parameters) {
    out += "    " + parameter.first + " = " + parameter.second + "\n";
  }
  return out;
}

}  // namespace

std::string FormatFullStatus(const FullStatus& status) {
  std::string out = "Network storage: ";
  if (status.disks.empty()) {
    out += "no disks\n";
  } else {
    out += std::to_string(status.disks.size()) +
           (status.disks.size() == 1 ? " disk, " : " disks, ") +
           std::to_string(status.volumes.size()) +
           (status.volumes.size() == 1 ? " volume\n" : " volumes\n");
  }
  out += "  NFS support: " +
         std::string(status.nfsSupport < 0 ? "-" : (status.nfsSupport != 0 ? "yes" : "no")) +
         "   global oplocks: " + OnOff(status.oplocks) + "   iSCSI port: " +
         (status.iscsiPort < 0 ? std::string("-") : std::to_string(status.iscsiPort)) + "\n";
  out += "  tgt parameters:" + Parameters(status.tgt);
  // A missing [global] section is told apart from an empty one, which Parameters shows as (none).
  if (status.hasSamba) {
    out += "  Samba parameters:" + Parameters(status.samba);
  } else {
    out += "  Samba parameters: (smb.conf has no [global] section)\n";
  }
  if (!status.disks.empty()) {
    std::vector<Row> disks{{"SLOT", "DEVICE", "SIZE", "VOLUMES", "MIN", "MAX", "HEALTH"}};
    std::string details;
    for (const StatusDisk& disk : status.disks) {
      disks.push_back({std::to_string(disk.slot), OrDash(disk.device), Size(disk.sizeGiB),
                       std::to_string(disk.volumes), std::to_string(disk.minVolumes),
                       std::to_string(disk.maxVolumes), OrDash(disk.health)});
      // Details go under the table, led by the slot number, so that long text does not widen the
      // HEALTH column.
      if (!disk.healthDetail.empty()) {
        details += "  " + std::to_string(disk.slot) + ": " + disk.healthDetail + "\n";
      }
    }
    out += "Disks:\n" + Table(disks, "  ");
    if (!details.empty()) out += "Disk health:\n" + details;
  }
  if (!status.volumes.empty()) {
    std::vector<Row> volumes{
        {"VOLUME", "DEVICE", "SIZE", "TYPE", "LOCATION", "ADDRESS/USER", "OPLOCKS"}};
    for (const StatusVolume& volume : status.volumes) {
      std::string who = "-";
      std::string oplocks = "-";
      // One column serves both meanings: the user for a Samba volume, the allowed address for
      // iSCSI and NFS. Other types keep the dashes.
      if (volume.type == kTypeSamba) {
        who = OrDash(volume.userName);
        oplocks = OnOff(volume.oplocks);
      } else if (volume.type == kTypeIscsi || volume.type == kTypeNfs) {
        who = OrDash(volume.allowedAddress);
      }
      volumes.push_back({std::to_string(volume.slot) + "." + std::to_string(volume.id),
                         OrDash(volume.device), Size(volume.sizeGiB), TypeName(volume.type),
                         OrDash(volume.location), who, oplocks});
    }
    out += "Volumes:\n" + Table(volumes, "  ");
  }
  return out;
}

std::string FormatModuleInformation(const std::string& text) {
  tinyxml2::XMLDocument xml;
  // Failures come back as text in the same form as a result, so a caller can print the line
  // without a check.
  if (xml.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return "Module: (unreadable)";
  const tinyxml2::XMLElement* root = xml.FirstChildElement("Zorv");
  const tinyxml2::XMLElement* modules = root ? root->FirstChildElement("Modules") : nullptr;
  const tinyxml2::XMLElement* module = modules ? modules->FirstChildElement("Module") : nullptr;
  if (module == nullptr) return "Module: (no Module element)";
  // A missing attribute and an empty one both read as unknown.
  auto text_of = [](const tinyxml2::XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string("unknown");
  };
  std::string out = "Module " + text_of(module, "Name") + " (ID " + text_of(module, "ID") +
                    ") version " + text_of(module, "Version");
  for (const tinyxml2::XMLElement* library = module->FirstChildElement("Library");
       library != nullptr; library = library->NextSiblingElement("Library")) {
    out += "; library " + text_of(library, "Name") + " (" + text_of(library, "Filename") +
           ") version " + text_of(library, "Version");
  }
  return out;
}

std::string StatusMeaning(int32_t status) {
  switch (status) {
    case 0:
      return "done";
    case 5:
      return "repartitioning";
    case 6:
      return "creating the filesystem or the iSCSI target";
    case 7:
      return "creating the Samba share";
    case 8:
      return "removing the Samba share";
    case 13:
      return "creating the iSCSI target";
    case 14:
      return "removing the iSCSI target";
    case 17:
      return "unmounting";
    case -2:
      return "the block devices of the disk could not be listed";
    case -5:
      return "repartitioning failed or the partition nodes are not valid";
    case -6:
      return "the filesystem could not be created";
    case -7:
      return "the Samba share could not be created (volume not mounted)";
    case -8:
      return "the Samba share to remove was not found";
    case -9:
      return "/etc/fstab could not be written";
    case -10:
      return "the volume could not be mounted";
    case -11:
      return "smb.conf could not be written";
    case -12:
      return "the state of the iSCSI target could not be changed";
    case -13:
      return "the iSCSI target could not be created";
    case -14:
      return "the iSCSI target could not be deleted";
    case -15:
      return "the iSCSI targets configuration could not be written";
    case -16:
      return "the owner of the share directory could not be changed";
    case -17:
      return "the volume could not be unmounted";
    case -18:
      return "oplocks could not be set";
    case -19:
      return "the NFS export could not be configured";
    case -20:
      return "the NFS export could not be removed";
    default:
      // Values without a text of their own still follow the sign: 9 is in progress, -3 has failed.
      return status > 0 ? "in progress" : "failed";
  }
}

std::string FormatOperationStatus(const OperationStatus& status) {
  // Volume 0 or less stands for the whole disk. Slot 3, volume 1, status -7 gives "Status of
  // volume 3.1: -7 failed" and the meaning in brackets; slot 3, volume 0, status 5 gives "Status
  // of disk 3: 5 in progress".
  std::string what = status.volume > 0 ? "volume " + std::to_string(status.slot) + "." +
                                             std::to_string(status.volume)
                                       : "disk " + std::to_string(status.slot);
  std::string state = status.status > 0 ? "in progress" : (status.status < 0 ? "failed" : "ok");
  return "Status of " + what + ": " + std::to_string(status.status) + " " + state + " (" +
         StatusMeaning(status.status) + ")";
}

std::string MaskPasswords(const std::string& text) {
  static const std::string kName = "Password=";
  std::string out;
  out.reserve(text.size());
  size_t position = 0;
  for (;;) {
    size_t found = text.find(kName, position);
    // A name at the very end has no character after it, and stopping here keeps the read of the
    // quote inside the text.
    if (found == std::string::npos || found + kName.size() >= text.size()) break;
    // Whitespace or the start of the text must come before the name, so that an attribute which
    // merely ends in it, such as OldPassword, is left alone.
    bool whole = found == 0 || text[found - 1] == ' ' || text[found - 1] == '\t' ||
                 text[found - 1] == '\n' || text[found - 1] == '\r';
    char quote = text[found + kName.size()];
    size_t end = std::string::npos;
    if (whole && (quote == '"' || quote == '\'')) end = text.find(quote, found + kName.size() + 1);
    if (end == std::string::npos) {
      // Copying through the name moves position forward, so the search does not find the same
      // place again.
      out.append(text, position, found + kName.size() - position);
      position = found + kName.size();
      continue;
    }
    // The opening quote is copied and position lands on the closing one, so Password="abc" becomes
    // Password="********". The eight stars do not tell the value's length.
    out.append(text, position, found + kName.size() + 1 - position);
    out += "********";
    position = end;
  }
  out.append(text, position, std::string::npos);
  return out;
}

}  // namespace nkhost
}  // namespace nk
