// The physical disks of the simulated system: pulled from their slots, kept
// on a shelf, put back under the kernel name that is free at that moment,
// and the log of the programs that write to them.
#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/filesystem.hpp>

#include "tests/support/simulated_system.h"
#include "tests/support/text_words.h"

namespace nk {
namespace testing {
namespace {

// The file of /sys that holds a disk's serial: SCSI and SATA disks give a
// world-wide id, virtio disks a serial of their own.
std::string SerialFile(const SimDisk& disk) {
  // A serial such as naa.5000 on sdb is kept in /sys/block/sdb/device/wwid, one without that
  // prefix in /sys/block/sdb/serial.
  return "/sys/block/" + disk.name +
         (disk.serial.compare(0, 4, "naa.") == 0 ? "/device/wwid" : "/serial");
}

std::string SlotLink(int slot) {
  return "/dev/disk/by-slot/" + std::to_string(slot);
}

// fstab's octal escapes (\040 for a blank) decoded.
std::string FstabPath(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    // Three characters must follow the backslash. \040 is read in base 8 as 32, a blank, and the
    // three digits are skipped; a shorter tail is copied as it stands.
    if (word[i] == '\\' && i + 3 < word.size() &&
        std::isdigit(static_cast<unsigned char>(word[i + 1]))) {
      out += static_cast<char>(std::stoi(word.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += word[i];
    }
  }
  return out;
}

}  // namespace

// Replays a restart. Mounts that carry a disk serial are dropped and the others kept, fstab is
// worked through in file order, then exports and targets are loaded anew. Returns the collected
// error texts, empty when nothing failed; a failed mount with the nofail option is left out of
// them.
std::string CSimulatedSystem::Boot() {
  std::vector<SimMount> kept;
  for (const SimMount& m : mounts_) {
    if (m.serial.empty()) kept.push_back(m);
  }
  mounts_ = kept;
  WriteMountTable();
  std::string failed;
  std::istringstream fstab(ReadFile("/etc/fstab"));
  for (std::string line; std::getline(fstab, line);) {
    std::vector<std::string> words = SplitWords(TrimBlanks(line));
    if (words.size() < 3 || words[0][0] == '#') continue;
    std::string options = words.size() > 3 ? words[3] : "defaults";
    // The commas added at both ends make the search match whole options: rw,noauto is found,
    // x-noauto is not.
    if (("," + options + ",").find(",noauto,") != std::string::npos) continue;
    std::string path = FstabPath(words[1]);
    // Skips entries without a real mount point, such as none, and paths that survived in the mount
    // table.
    if (path.empty() || path[0] != '/' || Mounted(path)) continue;
    // The rest of the system keeps what it had mounted: only the slot
    // disks' filesystems and the bind mounts of directories come again.
    bool bind = ("," + options + ",").find(",bind,") != std::string::npos;
    std::string source = words[0];
    std::string device = source[0] == '/' ? ResolveDevice(source) : DeviceOfSource(source);
    if (!bind && PartitionOf(device) == nullptr) continue;
    SimAnswer a = Mount({"mount", "-t", words[2], "-o", options, words[0], Local(path)});
    bool nofail = ("," + options + ",").find(",nofail,") != std::string::npos;
    if (a.code != 0 && !nofail) failed += a.err;
  }
  failed += LoadExports();
  // With no target left, LoadTargets treats each configured one as new, so numbering starts over
  // and a LUN on a slot disk's partition is logged again.
  targets_.clear();
  failed += LoadTargets();
  return failed;
}

// Creates the node, slot links and serial file of a disk whose slot and name are already set. The
// new attachment number lets whatever remembered the old one notice that the disk was pulled in
// between, even if it returns to the same slot under the same name.
void CSimulatedSystem::Attach(SimDisk& disk) {
  disk.attachment = ++attachments_;
  WriteFile("/dev/" + disk.name, "");
  // The target is relative to /dev/disk/by-slot, so ../../sdb leads to /dev/sdb.
  Link(SlotLink(disk.slot), "../../" + disk.name);
  WriteFile(SerialFile(disk), disk.serial + "\n");
  for (size_t p = 1; p <= disk.partitions.size(); ++p) {
    std::string name = disk.name + std::to_string(p);
    Link(SlotLink(disk.slot) + "-part" + std::to_string(p), "../../" + name);
    BlockNode("/dev/" + name);
  }
}

// Returns the first of sdb to sdu that no attached disk uses, or an empty string when all twenty
// are taken. sda is not handed out. Disks on the shelf have no name and so block none.
std::string CSimulatedSystem::FreeName() const {
  for (char letter = 'b'; letter <= 'u'; ++letter) {
    std::string name = std::string("sd") + letter;
    bool used = false;
    for (const SimDisk& disk : disks_) used = used || disk.name == name;
    if (!used) return name;
  }
  return std::string();
}

// Takes the disk's files away and moves it to the shelf; returns its serial, or an empty string
// for an empty slot. Mounts and targets are left as they are and go on naming the old attachment.
std::string CSimulatedSystem::PullDisk(int slot) {
  for (auto it = disks_.begin(); it != disks_.end(); ++it) {
    if (it->slot != slot) continue;
    boost::system::error_code ignored;
    boost::filesystem::remove(Local(SlotLink(slot)), ignored);
    boost::filesystem::remove(Local("/dev/" + it->name), ignored);
    for (size_t p = 1; p <= it->partitions.size(); ++p) {
      boost::filesystem::remove(Local(SlotLink(slot) + "-part" + std::to_string(p)), ignored);
      boost::filesystem::remove(Local("/dev/" + it->name + std::to_string(p)), ignored);
    }
    boost::filesystem::remove_all(Local("/sys/block/" + it->name), ignored);
    // Copied before the erase, which makes the iterator invalid.
    SimDisk disk = *it;
    disks_.erase(it);
    disk.slot = 0;
    disk.name.clear();
    disk.udevPending = false;
    shelf_.push_back(disk);
    return disk.serial;
  }
  return std::string();
}

void CSimulatedSystem::ShelveDisk(const SimDisk& disk) {
  shelf_.push_back(disk);
  shelf_.back().slot = 0;
  shelf_.back().name.clear();
}

// Returns the new kernel name, or an empty string when the slot is occupied or no disk on the
// shelf has this serial. The name can differ from the earlier one: a disk pulled as sdc comes back
// as sdb if that is free by then.
std::string CSimulatedSystem::InsertDisk(int slot, const std::string& serial, bool slowUdev) {
  if (DiskInSlot(slot) != nullptr) return std::string();
  for (auto it = shelf_.begin(); it != shelf_.end(); ++it) {
    if (it->serial != serial) continue;
    SimDisk disk = *it;
    shelf_.erase(it);
    disk.slot = slot;
    disk.name = FreeName();
    disk.udevPending = slowUdev;
    disks_.push_back(disk);
    // Attach must get the stored element, not the local copy, because it writes the attachment
    // number into it.
    Attach(disks_.back());
    return disk.name;
  }
  return std::string();
}

// The pointer leads into disks_, so do not keep it across a pull or an insert.
const SimDisk* CSimulatedSystem::DiskInSlot(int slot) const {
  for (const SimDisk& disk : disks_) {
    if (disk.slot == slot) return &disk;
  }
  return nullptr;
}

std::vector<SimWrite> CSimulatedSystem::TakeWrites() {
  std::vector<SimWrite> taken;
  // The swap leaves the log empty, so a write is handed out once.
  taken.swap(writes_);
  return taken;
}

// An empty serial stands for something that is not on a slot disk and counts as attached. For the
// rest the serial alone is not enough: a disk pulled and put back has the same serial but another
// attachment number.
bool StillAttached(const std::string& serial, int attachment, const std::vector<SimDisk>& disks) {
  if (serial.empty()) return true;
  for (const SimDisk& disk : disks) {
    if (disk.serial == serial && disk.attachment == attachment) return true;
  }
  return false;
}

void CSimulatedSystem::AddSwap(const std::string& device) {
  swaps_.push_back(device);
  std::string text = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
  for (const std::string& swap : swaps_) {
    // Pads the name to 40 columns with at least one blank: /dev/sdb2 has 9 characters and gets 31.
    text += swap + std::string(swap.size() < 40 ? 40 - swap.size() : 1, ' ') +
            "partition\t1048572\t\t0\t\t-2\n";
  }
  WriteFile("/proc/swaps", text);
}

// Finds the slot disk a path leads to, following links. Null means a path that is not absolute,
// does not resolve, or names no slot disk or a partition the disk lacks; partition is then left
// untouched. Zero there means the whole disk.
SimDisk* CSimulatedSystem::Reach(const std::string& path, size_t* partition) {
  if (path.empty() || path[0] != '/') return nullptr;
  std::string device = ResolveDevice(path);
  if (device.empty()) return nullptr;
  size_t p = 0;
  SimDisk* disk = DiskOf(device, &p);
  if (disk == nullptr || p > disk->partitions.size()) return nullptr;
  if (partition != nullptr) *partition = p;
  return disk;
}

void CSimulatedSystem::RecordWrite(const std::string& program, const std::string& named,
                                   const std::vector<std::string>& argv) {
  std::string what;
  for (const std::string& word : argv) what += (what.empty() ? "" : " ") + word;
  RecordWrite(program, named, what);
}

void CSimulatedSystem::RecordWrite(const std::string& program, const std::string& named,
                                   const std::string& what) {
  SimWrite write;
  write.program = program;
  write.named = named;
  write.what = what;
  write.device = named.empty() || named[0] != '/' ? std::string() : ResolveDevice(named);
  SimDisk* disk = Reach(named, &write.partition);
  // A write that hits no slot disk is logged too, without serial and slot.
  if (disk != nullptr) {
    write.serial = disk->serial;
    write.slot = disk->slot;
  }
  writes_.push_back(write);
}

// Splits a partition's device name: with sdb attached, /dev/sdb2 gives that disk's serial, 2 and
// its attachment number. A whole disk, an unknown name or a number beyond the partition table
// leaves the serial empty.
void CSimulatedSystem::Identify(const std::string& device, std::string& serial, size_t& partition,
                                int& attachment) const {
  serial.clear();
  partition = 0;
  attachment = 0;
  for (const SimDisk& disk : disks_) {
    std::string base = "/dev/" + disk.name;
    if (device.compare(0, base.size(), base) != 0) continue;
    std::string rest = device.substr(base.size());
    // The disk name is just a prefix so far; requiring digits after it rejects /dev/sdb itself and
    // names like /dev/sdbc.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
    size_t p = std::stoul(rest);
    if (p == 0 || p > disk.partitions.size()) continue;
    serial = disk.serial;
    partition = p;
    attachment = disk.attachment;
    return;
  }
}

}  // namespace testing
}  // namespace nk
