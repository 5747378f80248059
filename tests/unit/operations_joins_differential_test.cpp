// The indexed joins of volumes with shares, exports and targets against the
// plain joins they replaced (kept below as the reference: every volume against
// every share, export, target and mount record), on generated inventories:
// every volume field, the repaired targets, the log lines and the programs
// run must come out the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/client.h"
#include "ipc/commands.h"
#include "ipc/program_names.h"
#include "operations/module_names.h"
#include "operations/share_password.h"
#include "operations/volume_joins.h"
#include "operations/volume_names.h"
#include "sysconfig/same_path.h"
#include "tests/unit/operations_support.h"

namespace nk {
namespace {

// ---- the reference: the joins as they were written first (but for the
// module's own share and export, which belong to their volume by name and win
// over site shares and exports of the same volume) ----
namespace reference {

constexpr char kIqnPrefix[] = "iqn.vozizoduvivod:disk";

// A disk with too many or too few volumes is skipped by the share and export joins, which leaves
// its volumes' fields as they were. The target join does not ask this.
bool VolumeCountWithinLimits(const Disk& disk) {
  uint64_t count = disk.volumes.size();
  return count <= disk.maxVolumes && count >= disk.minVolumes;
}

// A key given twice takes its last value, and a missing key gives an empty string. A section with
// two "path" entries is therefore joined by the second.
std::string LastValue(const IniSection& section, const std::string& key) {
  std::string value;
  for (const auto& entry : section.entries) {
    if (entry.first == key) value = entry.second;
  }
  return value;
}

// The last entry decides here too. Only the exact text programs::kNo disables; any other value
// enables, and a section without the key stays unset.
OplocksState SectionOplocks(const IniSection& section) {
  OplocksState state = kOplocksUnset;
  for (const auto& entry : section.entries) {
    if (entry.first == programs::kOplocks) {
      state = entry.second == programs::kNo ? kOplocksDisabled : kOplocksEnabled;
    }
  }
  return state;
}

// Reads the digits from position on and leaves position behind them: "03.vol1" from 0 gives number
// 3 and position 2. It fails without a digit. The limit is tested before each further digit, so
// the product stays far within 64 bits, though a result may exceed UINT32_MAX by one digit.
bool ReadNumber(const std::string& text, size_t& position, uint64_t& number) {
  size_t start = position;
  number = 0;
  while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
    if (number > UINT32_MAX) return false;
    number = number * 10 + uint64_t(text[position] - '0');
    ++position;
  }
  return position > start;
}

// Numbers are compared by value and the whole run of digits is read, so "disk03.vol2.abc123" is
// made for slot 3 volume 2, while ".vol12" is not made for volume 1. Text after the volume number
// is ignored.
bool NameMadeFor(const std::string& name, int32_t slot, int32_t volume) {
  const std::string prefix = kIqnPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t position = prefix.size();
  uint64_t number = 0;
  // The sign is tested before the cast, because a negative slot would turn into a huge unsigned
  // number.
  if (!ReadNumber(name, position, number) || slot < 0 || number != uint64_t(slot)) return false;
  if (name.compare(position, 4, ".vol") != 0) return false;
  position += 4;
  return ReadNumber(name, position, number) && volume >= 0 && number == uint64_t(volume);
}

// A mount at a mount point of another volume than this one (a pulled disk's,
// whose kernel name this disk has now) is none of this volume's.
bool AtAnotherVolume(const Mount& mount, const Disk& disk, int32_t volume) {
  NamedVolume name;
  // A mount outside the module's mount points gives false, so a site's own mount elsewhere can
  // still be joined by its device.
  return ReadPathAtModuleMountPoint(mount.mountPath, name) &&
         !PathAtMountPointInScope(mount.mountPath, NameScope{disk.slot, volume});
}

// For each volume, finds its own section first and then walks all sections in order. A later
// matching site share overwrites an earlier one, until the volume's own share is joined. The index
// must reproduce this order.
void MatchSambaShares(Disk& disk, const CSystemConfig& config) {
  if (!VolumeCountWithinLimits(disk)) return;
  for (auto& entry : disk.volumes) {
    Volume& volume = entry.second;
    if (volume.device.empty()) continue;
    // The last section named for the volume is its own share.
    const IniSection* own = nullptr;
    for (const IniSection& section : config.sambaSections) {
      if (section.state != kDeleted &&
          ShareInScope(section.name, NameScope{disk.slot, entry.first}))
        own = &section;
    }
    bool ownJoined = false;
    for (const IniSection& section : config.sambaSections) {
      if (section.state == kDeleted) continue;
      std::string path = LastValue(section, "path");
      const Mount* mount = nullptr;
      // The first mount in list order that fits both the share's path and the volume wins. The
      // fstab device counts as well, since a mount record may carry a label where the device name
      // is expected.
      for (const Mount& candidate : config.mounts) {
        if (candidate.state == kDeleted) continue;
        if (SamePath(path, candidate.mountPath) && !AtAnotherVolume(candidate, disk, entry.first) &&
            (SamePath(volume.device, candidate.device) ||
             SamePath(volume.device, candidate.fstabDevice))) {
          mount = &candidate;
          break;
        }
      }
      // The own share is joined even with no fitting mount, and the mount path is then built from
      // the numbers, such as /mnt/zorv/3.1 for slot 3 volume 1.
      if (mount == nullptr && &section == own) {
        // Not on the volume's mount point: shared all the same.
        volume.mountPath =
            "/mnt/zorv/" + std::to_string(disk.slot) + "." + std::to_string(entry.first);
        ownJoined = true;
      } else if (mount == nullptr || (ownJoined && &section != own)) {
        continue;
      } else {
        // With sections in the order site A, own, site B, A fills the fields, the own share
        // overwrites them and sets this flag, and B is then skipped.
        ownJoined = &section == own;
        // The path is taken as the mount record spells it, not as the share does. The two may
        // differ in trailing slashes, and the outcome is compared as text.
        volume.mountPath = mount->mountPath;
      }
      volume.location = section.name;
      volume.type = kVolumeSamba;
      volume.userName = LastValue(section, "valid users");
      volume.password = DefaultSharePassword();
      volume.oplocks = SectionOplocks(section);
    }
  }
}

// Differs from the share join in that the first fitting export ends the search, where the last
// fitting share would win.
void MatchNfsExports(Disk& disk, const CSystemConfig& config) {
  if (!VolumeCountWithinLimits(disk)) return;
  for (auto& entry : disk.volumes) {
    Volume& volume = entry.second;
    if (volume.device.empty()) continue;
    // The first export named for the volume is its own, whatever is mounted
    // at its directory (the first mount record there, if any).
    const std::pair<const std::string, NfsExport>* own = nullptr;
    for (const auto& exported : config.nfsExports) {
      if (NfsDirectoryInScope(exported.first, NameScope{disk.slot, entry.first})) {
        own = &exported;
        break;
      }
    }
    for (const auto& exported : config.nfsExports) {
      // Once the volume has an export of its own, the others are passed over even if they come
      // first.
      if (own != nullptr && &exported != own) continue;
      const Mount* mount = nullptr;
      for (const Mount& candidate : config.mounts) {
        if (candidate.state == kDeleted) continue;
        // For its own export any live mount at the directory will do, whatever its device. For a
        // site export the device must be the volume's, and the fstab device is not consulted as it
        // is for shares.
        if (SamePath(exported.first, candidate.mountPath) &&
            (own != nullptr || (SamePath(candidate.device, volume.device) &&
                                !AtAnotherVolume(candidate, disk, entry.first)))) {
          mount = &candidate;
          break;
        }
      }
      // An own export with nothing mounted at its directory is still joined, with the directory
      // itself as mount path.
      if (mount == nullptr && own == nullptr) continue;
      volume.mountPath = mount != nullptr ? mount->mountPath : exported.first;
      volume.location = exported.first;
      volume.type = kVolumeNfs;
      std::string hosts;
      for (const NfsClient& client : exported.second.clients) {
        if (!hosts.empty()) hosts += ",";
        hosts += client.host;
      }
      volume.allowedAddress = hosts;
      break;
    }
  }
}

// Each target goes to the first volume that fits, while a volume hit by several targets keeps the
// last one. The config is not const because a target found by name alone gets its backing store
// repaired in place.
void MatchIscsiTargets(Disk& disk, CSystemConfig& config) {
  bool repaired = false;
  for (ActiveTarget& target : config.targets) {
    std::string resolved = ResolveSystemPath(target.backingStore);
    for (auto& entry : disk.volumes) {
      Volume& volume = entry.second;
      // Both tests are made on one volume before the next is looked at, so the volume order
      // matters. A target named for volume 1 but backed by volume 2 is caught by its name at
      // volume 1 and repaired. Named for volume 2 and backed by volume 1, it is joined to volume 1
      // with no repair.
      if (!resolved.empty() && SamePath(resolved, volume.device)) {
        // Backed by this volume.
      } else if (NameMadeFor(target.name, disk.slot, entry.first)) {
        Log(kLogFailure, "Fixing Iqn entry for Disk %d Volume %d\n", disk.slot, entry.first);
        target.backingStore = PartitionLink(disk.slot, entry.first);
        repaired = true;
      } else {
        continue;
      }
      volume.location = target.name;
      volume.allowedAddress = target.acl;
      volume.type = kVolumeIscsi;
      break;
    }
  }
  if (!repaired) return;

  // Reached once per disk, however many of its targets were repaired. If the write fails, the
  // repaired stores stay in config.targets and tgt-admin is not run.
  std::vector<ActiveTarget> copy = config.targets;
  if (!config.WriteTargetConfig(copy, false, false)) {
    Log(kLogFailure, "Error saving target settings to configuration file while reconfiguring iqn");
    return;
  }
  int32_t status = -1;
  std::string output;
  // A tgt-admin that could not be run returns without a log line from here; a non-zero exit code
  // is logged with its output.
  if (!RunTgtAdmin(kTgtUpdate, programs::kAllTargets, status, output)) return;
  if (status != 0) {
    Log(kLogFailure, "tgt-admin error '%d'  while reconfiguring iscsi target - %s ", status,
        output.c_str());
  } else {
    Log(kLogProgress, "iscsi target reconfigured successfully");
  }
}

}  // namespace reference

// ---- generated inventories ----

// How large an inventory is, and whether the targets configuration can be
// written (otherwise every repair ends with the write's failure).
struct Shape {
  uint32_t seed;
  // At most 40, as each disk takes its own slot from a list of 40.
  int disks;
  // An upper bound: each disk draws a count from 1 to this number.
  int volumesPerDisk;
  bool writable;
  uint32_t rounds;  // inventories generated from seed * 1000 on
};

// GoogleTest finds this by the argument's namespace and uses it to describe the parameter, so it
// has to stay in the same namespace as Shape.
void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.disks << " disks of up to " << shape.volumesPerDisk << " volumes"
       << (shape.writable ? "" : ", targets not writable");
}

// One generated starting state. RunJoins copies the disks and the config out of it, so each way of
// joining starts from the same data.
struct Inventory {
  std::map<int32_t, Disk> disks;
  CSystemConfig config = opstest::ReadConfig();
  // Argument vectors of the target lines a rewrite may write.
  std::vector<std::vector<std::string>> targetLines;
};

// Builds an inventory from a seed, recording in its members the devices, volumes and paths made so
// far. Later steps draw from these, which makes most records refer to something real. The members
// only grow, so one generator serves one inventory.
class CGenerator {
 public:
  CGenerator(uint32_t seed, opstest::SystemTree& tree) : random_(seed), tree_(tree) {}

  // The order is fixed by the data: mounts need the volumes, shares and exports need the paths
  // collected by the mounts, and targets need volumes and devices. Adding or moving a single draw
  // changes everything generated after it for the same seed.
  Inventory Make(const Shape& shape) {
    Inventory inventory;
    MakeDisks(shape, inventory);
    MakeMounts(inventory);
    MakeShares(inventory);
    MakeExports(inventory);
    MakeTargets(inventory);
    return inventory;
  }

 private:
  bool Chance(int percent) { return int(random_() % 100) < percent; }
  size_t Pick(size_t n) { return n == 0 ? 0 : random_() % n; }
  template <typename T>
  T OneOf(const std::vector<T>& items) {
    // The list must not be empty: Pick(0) gives 0, which would index past its end.
    return items[Pick(items.size())];
  }
  // A path as hand-written files and tools may spell it: trailing slashes
  // and backslashes are the same path.
  std::string Spelled(const std::string& path) {
    // Three draws in eight change the spelling, the other five leave the path as it is.
    switch (Pick(8)) {
      case 0:
        return path + "/";
      case 1:
        return path + "//";
      case 2:
        return path + "\\";
      default:
        return path;
    }
  }
  static std::string DiskName(int index) {
    std::string letters;
    // Counts in letters without a zero digit, hence the n - 1: index 0 gives "sda", 25 gives "sdz"
    // and 26 gives "sdaa".
    for (int n = index + 1; n > 0; n = (n - 1) / 26) {
      letters.insert(letters.begin(), static_cast<char>('a' + (n - 1) % 26));
    }
    return "sd" + letters;
  }

  void MakeDisks(const Shape& shape, Inventory& inventory) {
    std::vector<int32_t> slots;
    for (int32_t slot = 1; slot <= 40; ++slot) slots.push_back(slot);
    // Shuffled so that slot order and device order differ. A join that confused the two would
    // otherwise go unnoticed.
    std::shuffle(slots.begin(), slots.end(), random_);
    for (int d = 0; d < shape.disks; ++d) {
      Disk disk;
      disk.slot = slots[d];
      disk.device = "/dev/" + DiskName(d + 1);
      disk.state = kUnchanged;
      // The disk stands in its slot and is judged the slot's: a repair may
      // point a target at its partition links.
      tree_.AddNode(disk.device);
      // The link is relative, from /dev/disk/by-slot up to /dev, and substr(5) cuts the leading
      // "/dev/" off the device name.
      tree_.Link("/dev/disk/by-slot/" + std::to_string(disk.slot),
                 "../../" + disk.device.substr(5));
      tree_.judged.Hold(disk.slot, disk.device);
      int count = 1 + int(Pick(size_t(shape.volumesPerDisk)));
      int number = 0;
      for (int v = 0; v < count; ++v) {
        // With a gap the numbers run 1, 2, 4, so a volume's number is not its position in the map
        // and may exceed the count.
        number += Chance(10) ? 2 : 1;  // now and then a gap
        Volume& volume = disk.volumes[number];
        std::string device = disk.device + std::to_string(number);
        tree_.AddNode(device);
        tree_.Link(PartitionLink(disk.slot, number), "../../" + device.substr(5));
        devices_.push_back(device);
        // About 3% of the volumes have no device, which the share and export joins skip, and 8% of
        // the rest carry a trailing slash. devices_ keeps the plain name.
        volume.device = Chance(3) ? std::string() : Chance(8) ? device + "/" : device;
        volume.type = Chance(50) ? kVolumeUnknown : VolumeType(kVolumeNone);
        // Leftovers of an earlier refresh. They show whether a join leaves the fields of an
        // unmatched volume alone, exactly as the reference does.
        volume.mountPath = Chance(30) ? "/old/mount" : "";
        volume.location = Chance(30) ? "old-location" : "";
        volume.allowedAddress = Chance(20) ? "10.9.9.9" : "";
        volumes_.push_back({disk.slot, number});
      }
      // A device given to two volumes (a confused listing).
      if (count > 1 && Chance(5))
        disk.volumes.rbegin()->second.device = devices_[Pick(devices_.size())];
      // Now and then the minimum is one above the count or the maximum one below it, which puts
      // the disk outside its limits. A disk with one volume then gets a maximum of 0.
      disk.minVolumes = Chance(5) ? uint32_t(count + 1) : 1;
      disk.maxVolumes = Chance(10) ? uint32_t(count - 1) : uint32_t(count + Pick(3));
      inventory.disks.emplace(disk.slot, disk);
    }
  }

  Mount MountOf(const std::string& device, const std::string& path) {
    Mount mount = opstest::MountRecord(device, Spelled(path));
    // Deleted mounts must be ignored by the joins, while new and unchanged ones count alike.
    mount.state = Chance(10) ? kDeleted : Chance(50) ? kNew : kUnchanged;
    return mount;
  }

  void MakeMounts(Inventory& inventory) {
    std::vector<Mount>& mounts = inventory.config.mounts;
    mounts.push_back(opstest::MountRecord("/dev/vda1", "/"));
    for (const auto& slotVolume : volumes_) {
      if (!Chance(75)) continue;
      // Built from the disk and the number, not from volume.device, which may be empty, end in a
      // slash or have been replaced by another volume's device.
      const std::string device =
          inventory.disks[slotVolume.first].device + std::to_string(slotVolume.second);
      const std::string path = VolumeMountPath(slotVolume.first, slotVolume.second);
      const std::string label = "LABEL=" + path;
      Mount mount = MountOf(Spelled(device), path);
      switch (Pick(4)) {
        case 0:
          mount.fstabEntry = true;
          mount.fstabDevice = label;
          break;
        case 1:
          // Such a mount can be joined to a share through its fstab device, but not to a site
          // export, which compares the mount's device alone.
          mount.device = label;  // the device only in the fstab line
          mount.fstabEntry = true;
          mount.fstabDevice = device;
          break;
        default:
          break;
      }
      mounts.push_back(mount);
      paths_.push_back(path);
      if (Chance(35)) {
        // The NFS directory, bind-mounted from the volume's mount point.
        std::string nfs = NfsDirectory(slotVolume.first, slotVolume.second);
        mounts.push_back(MountOf(device, nfs));
        paths_.push_back(nfs);
      }
      // Something else mounted over the same point, or the same mount listed
      // twice, spelled another way.
      if (Chance(8)) mounts.push_back(MountOf(OneOf(devices_), path));
      if (Chance(8)) mounts.push_back(MountOf(Spelled(device), path));
    }
    paths_.push_back("/mnt/zorv/99.1");  // never mounted
    // The root mount stays first and the rest are mixed, because the first fitting record wins and
    // the index has to keep that order.
    std::shuffle(mounts.begin() + 1, mounts.end(), random_);
  }

  void MakeShares(Inventory& inventory) {
    std::vector<IniSection>& sections = inventory.config.sambaSections;
    IniSection global;
    global.name = "global";
    global.entries = {{"workgroup", "WORKGROUP"}};
    sections.push_back(global);
    // About three sections for every four paths: 8 paths give 7. The paths are drawn at random, so
    // some get several shares and others none.
    size_t count = paths_.size() * 3 / 4 + 1;
    for (size_t i = 0; i < count; ++i) {
      IniSection section;
      section.name = "share" + std::to_string(i);
      section.state = Chance(10) ? kDeleted : kUnchanged;
      std::string path = OneOf(paths_);
      if (Chance(30)) {
        // The module's own share of a volume, among site shares of the same
        // path before and after it.
        const auto& volume = OneOf(volumes_);
        section.name = SambaShareName(volume.first, volume.second);
        path = VolumeMountPath(volume.first, volume.second);
      }
      // A few sections have no path at all, and some get a second one, which then replaces the
      // first.
      if (!Chance(5)) section.entries.push_back({"path", Spelled(path)});
      if (Chance(10)) section.entries.push_back({"path", Spelled(OneOf(paths_))});
      // None, one or two entries, so missing keys and repeated keys both occur. The same goes for
      // the oplocks below.
      for (size_t k = Pick(3); k > 0; --k) {
        section.entries.push_back({"valid users", OneOf<std::string>({"admin", "bob", "@staff"})});
      }
      for (size_t k = Pick(3); k > 0; --k) {
        section.entries.push_back({"oplocks", OneOf<std::string>({"yes", "no", "No", "maybe"})});
      }
      if (Chance(30)) section.entries.push_back({"read only", "no"});
      sections.push_back(section);
      // Several shares of one path.
      if (Chance(20)) {
        // The copy follows directly after its original with the same path and entries. Where both
        // fit as site shares, the later name must end up as the volume's location.
        section.name += "-again";
        sections.push_back(section);
      }
    }
  }

  void MakeExports(Inventory& inventory) {
    size_t count = paths_.size() / 2 + 1;
    for (size_t i = 0; i < count; ++i) {
      // Drawing the same spelling twice adds clients to one export, while another spelling of the
      // same path makes a second export. Up to three clients are added each time, so an export may
      // have none.
      NfsExport& exported = inventory.config.nfsExports[Spelled(OneOf(paths_))];
      for (size_t k = Pick(4); k > 0; --k) {
        NfsClient client;
        client.host = "10.0." + std::to_string(i) + "." + std::to_string(k);
        client.options = "rw,no_subtree_check";
        client.state = Chance(20) ? kStale : kUnchanged;
        exported.clients.push_back(client);
      }
    }
  }

  void MakeTargets(Inventory& inventory) {
    size_t count = volumes_.size() / 3 + 2;
    for (size_t i = 0; i < count; ++i) {
      ActiveTarget target;
      target.id = std::to_string(i + 1);
      target.status = "ready";
      target.state = kUnchanged;
      target.acl = Chance(50) ? "ALL" : "10.0.0." + std::to_string(i);
      const auto& made = OneOf(volumes_);
      int32_t slot = made.first;
      // The shapes below have at most 16 volumes a disk, so numbers reach 32 even with a gap every
      // time. Adding 40 therefore names a volume that does not exist.
      int32_t volume = Chance(10) ? made.second + 40 : made.second;  // sometimes no such volume
      if (Chance(60)) {
        // A leading zero must still match, as the reference compares the numbers by value.
        std::string slotText = (Chance(10) ? "0" : "") + std::to_string(slot);
        target.name = "iqn.vozizoduvivod:disk" + slotText + ".vol" + std::to_string(volume) +
                      (Chance(80) ? ".abc123" : "");
        // The line a repair of this target would write, with the partition link of the volume it
        // is named for. A foreign name, as in the other branch, is not repaired and needs no such
        // line.
        inventory.targetLines.push_back({programs::kTargetsConfigurator, "-t", target.name,
                                         PartitionLink(slot, volume), target.acl});
      } else {
        target.name = "iqn.2003-01.org.example:target" + std::to_string(i);
      }
      switch (Pick(5)) {
        case 0:
        case 1:
          // Slot and number come from two separate draws, so the link may combine one volume's
          // slot with another's number and lead nowhere.
          target.backingStore = PartitionLink(OneOf(volumes_).first, OneOf(volumes_).second);
          break;
        case 2:
          target.backingStore = OneOf(devices_);
          break;
        case 3:
          target.backingStore = "/dev/gone" + std::to_string(i);
          break;
        default:
          target.backingStore = "None";
          break;
      }
      // A rewrite writes all targets, so the line with the backing store unrepaired has to be
      // accepted as well.
      inventory.targetLines.push_back(
          {programs::kTargetsConfigurator, "-t", target.name, target.backingStore, target.acl});
      inventory.config.targets.push_back(target);
    }
  }

  std::mt19937 random_;
  opstest::SystemTree& tree_;
  std::vector<std::string> devices_;                  // every partition's device
  std::vector<std::pair<int32_t, int32_t>> volumes_;  // (slot, volume number)
  std::vector<std::string> paths_;                    // mount points, mounted or not
};

// Includes fields that the reference joins do not set, such as the size and the label, so that a
// stray change to them would show up too.
std::string Describe(const Volume& volume) {
  std::ostringstream text;
  text << "device=" << volume.device << " fs=" << volume.fsType << " label=" << volume.label
       << " mount=" << volume.mountPath << " location=" << volume.location
       << " user=" << volume.userName << " password=" << volume.password
       << " allowed=" << volume.allowedAddress << " size=" << volume.sizeGiB
       << " type=" << volume.type << " oplocks=" << volume.oplocks;
  return text.str();
}

// Everything the joins produced, one line per volume and per target, then
// the log lines and the programs run.
std::string Outcome(const std::map<int32_t, Disk>& disks, const CSystemConfig& config,
                    const opstest::TestHost& host) {
  std::ostringstream text;
  for (const auto& disk : disks) {
    for (const auto& volume : disk.second.volumes) {
      text << "volume " << disk.first << "." << volume.first << ": " << Describe(volume.second)
           << "\n";
    }
  }
  // The backing store is printed because a repair changes it in the config, not in the volume.
  for (const ActiveTarget& target : config.targets) {
    text << "target " << target.name << " store=" << target.backingStore << "\n";
  }
  for (const testing::LogLine& line : host.Logs()) {
    text << "log " << line.level << ": " << line.message << "\n";
  }
  for (const opstest::Argv& argv : host.Programs())
    text << "run: " << ipc::JoinCommand(argv) << "\n";
  return text.str();
}

void ExpectTargetWrites(opstest::TestHost& host, const Inventory& inventory, bool writable) {
  // With targets not writable nothing further is expected, so the configurator's runs are refused
  // and each repair ends in the failed write.
  host.RefuseUnexpectedQuietly();
  if (!writable) return;
  const std::string configurator = programs::kTargetsConfigurator;
  // Expected any number of times, since how many rewrites there are depends on how many disks had
  // a target repaired.
  host.Expect({configurator, "-c"}).Exits(0).Always();
  host.Expect({configurator, "-r"}).Prints("default-driver iscsi\n").Exits(0).Always();
  host.Expect({configurator, "-o", "default-driver iscsi"}).Exits(0).Always();
  host.Expect({configurator, "-m"}).Exits(0).Always();
  host.Expect({"tgt-admin", "--update", "ALL", "--force"}).Exits(0).Always();
  for (const auto& line : inventory.targetLines) host.Expect(line).Exits(0).Always();
}

// How the joins are run over the disks of one refresh.
enum class Joins {
  kReference,  // the plain joins above
  kOnePass,    // one index for every disk
  kPerDisk,    // each disk on its own
};

// Each run has its own host and its own copies of the disks and the config, so repairs and log
// lines of one run cannot reach the next. The tree of device links is the caller's and is shared
// by all three runs.
std::string RunJoins(Joins joins, const Inventory& inventory, bool writable) {
  opstest::TestHost host;
  ExpectTargetWrites(host, inventory, writable);
  std::map<int32_t, Disk> disks = inventory.disks;
  CSystemConfig config = inventory.config;
  // Built before the loop from the config as generated. Repairs for an early disk change
  // config.targets while later disks are still to be joined, and the index must give the same
  // result as a fresh look at each disk.
  CVolumeJoins pass(config);
  for (auto& item : disks) {
    Disk& disk = item.second;
    // All three ways keep the order shares, targets, exports, because the joins overwrite each
    // other's fields. A volume with both a share and an export ends as NFS, with the export's
    // location.
    switch (joins) {
      case Joins::kReference:
        reference::MatchSambaShares(disk, config);
        reference::MatchIscsiTargets(disk, config);
        reference::MatchNfsExports(disk, config);
        break;
      case Joins::kOnePass:
        pass.MatchSambaShares(disk);
        pass.MatchIscsiTargets(disk, config);
        pass.MatchNfsExports(disk);
        break;
      case Joins::kPerDisk:
        MatchSambaShares(disk, config);
        MatchIscsiTargets(disk, config);
        MatchNfsExports(disk, config);
        break;
    }
  }
  host.Drain();
  return Outcome(disks, config, host);
}

class VolumeJoinsAgainstReference : public ::testing::TestWithParam<Shape> {};

TEST_P(VolumeJoinsAgainstReference, SameVolumesTargetsLogsAndPrograms) {
  const Shape shape = GetParam();
  for (uint32_t round = 0; round < shape.rounds; ++round) {
    // Seed 3 in round 7 gives 3007. Shapes don't share inventories as long as their seeds differ
    // and rounds stays at 1000 or less.
    const uint32_t seed = shape.seed * 1000 + round;
    // Declared before the generator, which holds a reference to it, and kept to the end of the
    // round because the joins resolve paths through it.
    opstest::SystemTree tree;
    const Inventory inventory = CGenerator(seed, tree).Make(shape);
    const std::string expected = RunJoins(Joins::kReference, inventory, shape.writable);
    // ASSERT ends the test at the first inventory that differs. The seed in the message, together
    // with the shape, is enough to generate it again with the same standard library.
    ASSERT_EQ(expected, RunJoins(Joins::kOnePass, inventory, shape.writable)) << "seed " << seed;
    ASSERT_EQ(expected, RunJoins(Joins::kPerDisk, inventory, shape.writable)) << "seed " << seed;
  }
}

// The values are seed, disks, volumes per disk, writable and rounds. Rounds fall as the
// inventories grow, from 40 small ones to 3 with 30 disks of up to 16 volumes, and two of the
// shapes cover the failing write.
INSTANTIATE_TEST_SUITE_P(Generated, VolumeJoinsAgainstReference,
                         ::testing::Values(Shape{1, 1, 2, true, 40}, Shape{2, 2, 4, true, 40},
                                           Shape{3, 4, 4, false, 30}, Shape{4, 8, 3, true, 20},
                                           Shape{5, 12, 8, true, 10}, Shape{6, 24, 4, false, 5},
                                           Shape{7, 30, 16, true, 3}));

}  // namespace
}  // namespace nk
