/*
 * Simulates a storage machine for tests: Run takes a command line, picks a handler by the
 * program's base name and returns the output and exit status the handler composes. The handlers
 * share one in-memory state of disks, partitions, mounts, swaps and targets, so a format, mount or
 * wipe shows up in later listings. Part of that state is mirrored as files below root_: device
 * nodes, by-slot links and /proc/mounts. Local turns a simulated path into the real one below
 * root_ and System turns it back. Disks have to be added before their partitions, and partitions
 * before mounts that are to be tied to them.
 */
#include "tests/support/simulated_system.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

namespace nk {
namespace testing {
namespace {

// An index past the end reads as an empty word, so handlers can compare a fixed position without
// checking the length first.
std::string Arg(const std::vector<std::string>& argv, size_t i) {
  return i < argv.size() ? argv[i] : std::string();
}

// The search starts at 1 so that the program's own name cannot match.
bool Has(const std::vector<std::string>& argv, const std::string& word) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == word) return true;
  }
  return false;
}

// The words after the options (arguments not starting with "-", and every
// argument after "--").
std::vector<std::string> Operands(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& withValue) {
  std::vector<std::string> operands;
  bool rest = false;
  // With withValue {"-t", "-o"}, the line mount -t ext4 /dev/sdb1 /mnt/a gives {"/dev/sdb1",
  // "/mnt/a"}: "-t" is dropped and the extra step of i jumps over "ext4". An option missing from
  // withValue would leave its value among the operands.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (rest || a.empty() || a[0] != '-') {
      operands.push_back(a);
    } else if (a == "--") {
      rest = true;
    } else {
      for (const std::string& option : withValue) {
        if (a == option) ++i;
      }
    }
  }
  return operands;
}

// The mount table's escapes of a path (getmntent undoes them).
std::string MountEscape(const std::string& text) {
  // The table separates its fields by blanks, so "/mnt/a b" has to be written as "/mnt/a\040b".
  // The backslash is escaped too, otherwise a name that really contains the text \040 would be
  // read back as a blank.
  std::string out;
  for (char c : text) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// lsblk -r prints blanks and other unsafe characters as \xNN.
std::string RawEscape(const std::string& text) {
  std::string out;
  // The byte is taken as unsigned so that values from 0x80 up print as two digits. As a signed
  // char, 0xc3 would be widened to a negative int and print as ffffffc3 instead of c3.
  for (unsigned char c : text) {
    if (c <= ' ' || c == '\\' || c >= 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Slot 3, volume 1 gives "/mnt/zorv/3.1". The text is used as a filesystem label although it has
// the form of a path.
std::string VolumeLabel(int slot, size_t volume) {
  return "/mnt/zorv/" + std::to_string(slot) + "." + std::to_string(volume);
}

}  // namespace

// Trailing slashes are removed because System compares paths with root_ + "/": with "/tmp/x/" kept
// as it is, that prefix would end in two slashes and match nothing.
CSimulatedSystem::CSimulatedSystem(const std::string& root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
  for (const char* directory :
       {"/dev/disk/by-slot", "/proc", "/etc/samba", "/etc/tgt", "/var/lib/nfs", "/mnt", "/run"}) {
    boost::filesystem::create_directories(Local(directory));
  }
  // Writes an empty table, so /proc/mounts can be read before the first mount is made.
  WriteMountTable();
}

void CSimulatedSystem::WriteFile(const std::string& absolute, const std::string& content) {
  // An output stream creates the file but not its directories, so these come first. Existing
  // content is replaced.
  boost::filesystem::create_directories(boost::filesystem::path(Local(absolute)).parent_path());
  std::ofstream(Local(absolute), std::ios::binary) << content;
}

// A missing file reads as an empty string, the same as an empty one.
std::string CSimulatedSystem::ReadFile(const std::string& absolute) const {
  std::ifstream in(Local(absolute), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void CSimulatedSystem::Link(const std::string& absolute, const std::string& target) {
  boost::filesystem::create_directories(boost::filesystem::path(Local(absolute)).parent_path());
  boost::system::error_code ignored;
  // create_symlink fails when the name exists, and that error is ignored here, so without the
  // removal an old link would silently keep its old target.
  boost::filesystem::remove(Local(absolute), ignored);
  boost::filesystem::create_symlink(target, Local(absolute), ignored);
}

// Partition nodes must be block devices for the module to trust them; without
// the right to make one (not root) a plain file stands in.
void CSimulatedSystem::BlockNode(const std::string& absolute) {
  std::string node = Local(absolute);
  boost::system::error_code ignored;
  // mknod fails on an existing name, which would lead to the plain file even when the right to
  // make a node is there.
  boost::filesystem::remove(node, ignored);
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0) WriteFile(absolute, "");
}

// With root_ "/tmp/x", "/tmp/x/dev/sdb1" becomes "/dev/sdb1" and "/tmp/x" becomes "/". The slash
// in the comparison keeps "/tmp/xy/a" unchanged. A path outside the root passes through as it is,
// so callers may hand in either form.
std::string CSimulatedSystem::System(const std::string& local) const {
  if (local.compare(0, root_.size() + 1, root_ + "/") == 0) return local.substr(root_.size());
  if (local == root_) return "/";
  return local;
}

// The system disk is not entered in disks_, so partition commands do not find it there. Its name
// has to agree with the /dev/vdz that Findmnt reports for "/" and Mount uses for binds of plain
// directories.
void CSimulatedSystem::AddOsDisk() {
  WriteFile("/dev/vdz", "");
  boost::filesystem::create_directories(Local("/sys/devices/virtual/block/vdz"));
  // The target is relative so that it resolves below root_; an absolute one would lead to the real
  // /sys.
  Link("/sys/class/block/vdz", "../../devices/virtual/block/vdz");
}

void CSimulatedSystem::AddDisk(int slot, const std::string& name, uint64_t bytes,
                               const std::string& serial) {
  SimDisk disk;
  disk.slot = slot;
  disk.name = name;
  disk.bytes = bytes;
  // Mounts are matched to disks by serial, so a disk added without one gets a distinct name:
  // "sim-disk-1", then "sim-disk-2". A serial given by the caller does not advance the counter.
  disk.serial = serial.empty() ? "sim-disk-" + std::to_string(++serialCounter_) : serial;
  disks_.push_back(disk);
  // Attach gets the stored element, not the local copy, so whatever it changes stays in disks_.
  Attach(disks_.back());
}

void CSimulatedSystem::AddPartition(int slot, bool formatted) {
  const SimDisk* disk = DiskInSlot(slot);
  if (disk == nullptr) return;
  SimPartition partition;
  if (formatted) {
    partition.filesystem = true;
    // The partition is not in the list yet, so its number is the current count plus one, the same
    // number the other overload will give it.
    partition.label = VolumeLabel(slot, disk->partitions.size() + 1);
    // The base has twelve digits, so the sum fills the last group of a UUID without padding: the
    // first one ends in 100000000001.
    partition.uuid = "5e1c0000-0000-4000-8000-" + std::to_string(100000000000 + ++uuidCounter_);
    partition.marker = "recordings of " + disk->serial;
  }
  AddPartition(slot, partition);
}

void CSimulatedSystem::AddPartition(int slot, const SimPartition& partition) {
  for (SimDisk& disk : disks_) {
    if (disk.slot != slot) continue;
    size_t number = disk.partitions.size() + 1;
    disk.partitions.push_back(partition);
    std::string name = disk.name + std::to_string(number);
    // The relative target starts from the link's own directory: /dev/disk/by-slot/3-part1 pointing
    // to ../../sdb1 gives /dev/sdb1 below the root.
    Link("/dev/disk/by-slot/" + std::to_string(slot) + "-part" + std::to_string(number),
         "../../" + name);
    BlockNode("/dev/" + name);
  }
}

void CSimulatedSystem::AddMount(const SimMount& mount) {
  boost::filesystem::create_directories(Local(mount.path));
  mounts_.push_back(mount);
  // Identity is looked up only when the caller gave no serial. A given serial keeps its partition
  // and attachment, so a test can set up a mount whose disk is no longer the one under that device
  // name.
  if (mounts_.back().serial.empty())
    Identify(mount.device, mounts_.back().serial, mounts_.back().partition,
             mounts_.back().attachment);
  WriteMountTable();
}

// Rewrites the whole table from mounts_, in the order the mounts were made. Each change of mounts_
// has to be followed by this call, or readers of /proc/mounts see the earlier state.
void CSimulatedSystem::WriteMountTable() {
  std::string text;
  for (const SimMount& m : mounts_) {
    text += MountEscape(m.device) + " " + MountEscape(m.path) + " " + m.type + " " + m.options +
            " 0 0\n";
  }
  WriteFile("/proc/mounts", text);
}

std::string CSimulatedSystem::PartitionDevice(int slot, int volume) const {
  for (const SimDisk& disk : disks_) {
    // Volumes count from 1. Without the lower bound, 0 would pass the comparison with the size and
    // give a name such as "/dev/sdb0".
    if (disk.slot == slot && volume >= 1 && static_cast<size_t>(volume) <= disk.partitions.size())
      return "/dev/" + disk.name + std::to_string(volume);
  }
  return std::string();
}

std::string CSimulatedSystem::ResolveDevice(const std::string& absolute) const {
  boost::system::error_code error;
  // canonical follows links, so "/dev/disk/by-slot/3-part1" ends as "/dev/sdb1", and it fails for
  // a missing name, which gives an empty result. root_ must not itself lead through a symbolic
  // link, or System would not recognise the resolved path as lying below it.
  boost::filesystem::path resolved = boost::filesystem::canonical(Local(absolute), error);
  if (error) return std::string();
  return System(resolved.string());
}

SimDisk* CSimulatedSystem::DiskOf(const std::string& device, size_t* partition) {
  for (SimDisk& disk : disks_) {
    std::string base = "/dev/" + disk.name;
    if (device.compare(0, base.size(), base) != 0) continue;
    std::string rest = device.substr(base.size());
    // Only digits may follow the disk's name, so a disk "sda" does not claim "/dev/sdab1". For
    // "/dev/sdb12" the partition is 12; for "/dev/sdb" the rest is empty and strtoul gives 0,
    // which means the whole disk. Without a match, *partition is left untouched.
    if (!rest.empty() && rest.find_first_not_of("0123456789") != std::string::npos) continue;
    if (partition != nullptr) *partition = std::strtoul(rest.c_str(), nullptr, 10);
    return &disk;
  }
  return nullptr;
}

SimPartition* CSimulatedSystem::PartitionOf(const std::string& device) {
  size_t p = 0;
  SimDisk* disk = DiskOf(device, &p);
  // A whole disk (0) and a number past the last partition both give null. The returned pointer
  // refers into the disk's list and must not be used after partitions are added or cleared.
  if (disk == nullptr || p == 0 || p > disk->partitions.size()) return nullptr;
  return &disk->partitions[p - 1];
}

// The device a mount source names: LABEL=, UUID=, a device path under the
// root, or a mounted directory (a bind mount); empty when none.
std::string CSimulatedSystem::DeviceOfSource(const std::string& source) const {
  for (const char* key : {"LABEL=", "UUID="}) {
    std::string prefix(key);
    if (source.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = source.substr(prefix.size());
    for (const SimDisk& disk : disks_) {
      for (size_t p = 1; p <= disk.partitions.size(); ++p) {
        const SimPartition& part = disk.partitions[p - 1];
        // Partitions without a filesystem are skipped, so an empty value cannot match a wiped one.
        // When two partitions carry the same label, the first in disk order is taken.
        if (part.filesystem && (prefix == "LABEL=" ? part.label : part.uuid) == value)
          return "/dev/" + disk.name + std::to_string(p);
      }
    }
    return std::string();
  }
  return std::string();
}

bool CSimulatedSystem::Mounted(const std::string& path) const {
  for (const SimMount& m : mounts_) {
    if (m.path == path) return true;
  }
  return false;
}

// A slot disk's partition is mounted when a mount holds that physical
// partition (a dead mount of a pulled disk under the same kernel name does
// not count); any other device by its name.
bool CSimulatedSystem::DeviceMounted(const std::string& device) const {
  std::string serial;
  size_t partition = 0;
  int attachment = 0;
  Identify(device, serial, partition, attachment);
  for (const SimMount& m : mounts_) {
    if (serial.empty()
            ? m.device == device
            : m.serial == serial && m.partition == partition && m.attachment == attachment)
      return true;
  }
  return false;
}

SimAnswer CSimulatedSystem::Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return {"", "no program\n", 127, false};
  // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole word is kept;
  // "/sbin/parted" gives "parted".
  std::string program = argv[0].substr(argv[0].rfind('/') + 1);
  if (program == "lsblk") return Lsblk(argv);
  if (program == "blkid") return Blkid(argv);
  // e2fsck is recorded as a write before Check answers it, while dumpe2fs, which shares that
  // handler, only reads and is not recorded.
  if (program == "e2fsck") RecordWrite(program, argv.size() > 1 ? argv.back() : "", argv);
  if (program == "dumpe2fs" || program == "e2fsck") return Check(argv);
  // The simulated disks have no SMART, as a virtio disk has none.
  if (program == "smartctl") {
    return {"{\"smartctl\": {\"messages\": [{\"string\": \"" + argv.back() +
                ": Unable to detect device type\", \"severity\": \"error\"}], "
                "\"exit_status\": 1}}\n",
            "", 1, false};
  }
  if (program == "parted") return Parted(argv);
  if (program == "mkfs.ext4") return Mkfs(argv);
  if (program == "wipefs") return Wipefs(argv);
  if (program == "mount") return Mount(argv);
  if (program == "umount") return Umount(argv);
  if (program == "mountpoint") {
    std::vector<std::string> operands = Operands(argv, {});
    return {"", "", !operands.empty() && Mounted(System(operands.back())) ? 0 : 32, false};
  }
  if (program == "findmnt") return Findmnt(argv);
  if (program == "exportfs") return Exportfs(argv);
  if (program == "tgt-admin") return TgtAdmin(argv);
  if (program == "tgtadm") return {"1.0.85\n", "", 0, false};
  if (program == "lsb_release") return {"12\n", "", 0, false};
  if (program == "service") {
    return {Arg(argv, 2) == "status" ? "     Active: active (running)\n" : "", "", 0, false};
  }
  if (program == "fuser") return {"", "", 1, false};  // nobody uses the files
  if (program == "id" || program == "chown" || program == "chgrp") return Owner(argv);
  if (program == "chattr") return Chattr(argv);
  return {"", program + ": not simulated\n", 127, false};
}

// udev's database describes a disk only once udev has processed it: until
// then (udevPending) lsblk prints no UUID, FSTYPE or LABEL for its
// partitions, and only its first listing is affected.
SimAnswer CSimulatedSystem::Lsblk(const std::vector<std::string>& argv) {
  // The name is matched as given, without ResolveDevice, so callers have to pass the kernel name
  // such as /dev/sdb and not a by-slot link.
  SimDisk* disk = DiskOf(argv.back(), nullptr);
  if (disk == nullptr) return {"", "lsblk: " + argv.back() + ": not a block device\n", 32, false};
  bool pending = disk->udevPending;
  disk->udevPending = false;
  SimAnswer a;
  // The columns are separated by single blanks, and an empty value still keeps its separator. The
  // four blanks here stand for the disk's empty UUID, type, label and mount point, so the columns
  // line up with the partition rows.
  a.out = "disk " + disk->name + " " + std::to_string(disk->bytes) + "    \n";
  // The partitions share the disk equally after 2 MiB are set aside: 10737418240 bytes with two
  // partitions give (10737418240 - 2097152) / 2 = 5367660544 each. The test for an empty list
  // avoids a division by zero.
  uint64_t size =
      disk->partitions.empty() ? 0 : (disk->bytes - (2u << 20)) / disk->partitions.size();
  for (size_t p = 1; p <= disk->partitions.size(); ++p) {
    const SimPartition& part = disk->partitions[p - 1];
    std::string mountPoint;
    for (const SimMount& m : mounts_) {
      // Serial, partition and attachment must all agree, so a mount left from an earlier
      // attachment is not listed for this disk. The first mount made wins when the partition is
      // also bound elsewhere.
      if (m.serial == disk->serial && m.partition == p && m.attachment == disk->attachment) {
        mountPoint = m.path;
        break;
      }
    }
    if (part.swap && std::find(swaps_.begin(), swaps_.end(),
                               "/dev/" + disk->name + std::to_string(p)) != swaps_.end())
      mountPoint = "[SWAP]";
    std::string type = part.filesystem ? "ext4" : part.swap ? "swap" : "";
    a.out += "part " + disk->name + std::to_string(p) + " " + std::to_string(size) + " " +
             (pending ? "" : part.uuid) + " " + (pending ? "" : type) + " " +
             (pending ? "" : RawEscape(part.label)) + " " + RawEscape(mountPoint) + "\n";
  }
  return a;
}

SimAnswer CSimulatedSystem::Blkid(const std::vector<std::string>& argv) {
  std::string path = argv.back();
  // Links are resolved for the lookup, but DEVNAME repeats the path as the caller wrote it. Both
  // an unknown device and one without a filesystem end with status 2, blkid's answer for nothing
  // found.
  SimPartition* part = PartitionOf(ResolveDevice(path));
  if (part == nullptr) return {"", "", 2, false};
  if (!part->filesystem) return {"", "", 2, false};
  return {"DEVNAME=" + path + "\nUUID=" + part->uuid + "\nLABEL=" + part->label + "\nTYPE=ext4\n",
          "", 0, false};
}

// The simulated filesystems are always clean: dumpe2fs -h lists that, and
// e2fsck -p has nothing to repair; a partition without one has no
// superblock.
SimAnswer CSimulatedSystem::Check(const std::vector<std::string>& argv) {
  const bool listing = argv[0] == "dumpe2fs";
  SimPartition* part = PartitionOf(ResolveDevice(argv.back()));
  if (part == nullptr || !part->filesystem) {
    return {
        "",
        argv[0] + ": Bad magic number in super-block while trying to open " + argv.back() + "\n",
        listing ? 1 : 8, false};
  }
  if (listing) {
    return {"Filesystem volume name:   " + part->label +
                "\nFilesystem UUID:          " + part->uuid +
                "\nFilesystem state:         clean\nErrors behavior:          Continue\n",
            "dumpe2fs 1.47.0 (5-Feb-2023)\n", 0, false};
  }
  return {part->label + ": clean, 11/8192 files, 6938/32768 blocks\n", "", 0, false};
}

SimAnswer CSimulatedSystem::Parted(const std::vector<std::string>& argv) {
  // The device is expected as the third word and the command as the fourth. The attempt is
  // recorded before the checks, so refused calls are in the record too; Mkfs and Wipefs do the
  // same.
  RecordWrite("parted", Arg(argv, 2), argv);
  SimDisk* disk = DiskOf(Arg(argv, 2), nullptr);
  if (disk == nullptr) return {"", "Error: Could not stat device " + Arg(argv, 2) + "\n", 1, false};
  // One mounted partition blocks the whole disk, because the commands below change the table that
  // all its partitions share.
  for (size_t p = 1; p <= disk->partitions.size(); ++p) {
    if (DeviceMounted("/dev/" + disk->name + std::to_string(p))) {
      return {"", "Error: Partition(s) on /dev/" + disk->name + " are being used.\n", 1, false};
    }
  }
  for (const SimTarget& t : targets_) {
    // A target's store counts only if it resolves to this disk or one of its partitions; a missing
    // store resolves to an empty string and is passed over.
    std::string device = ResolveDevice(t.store);
    if (!device.empty() && DiskOf(device, nullptr) == disk) {
      return {"", "Error: Partition(s) on /dev/" + disk->name + " are being used.\n", 1, false};
    }
  }
  std::string slot = std::to_string(disk->slot);
  if (Arg(argv, 3) == "mklabel") {
    // The links and nodes are named by partition number, so they have to be removed while the list
    // still tells how many there are.
    for (size_t p = 1; p <= disk->partitions.size(); ++p) {
      boost::system::error_code ignored;
      boost::filesystem::remove(Local("/dev/disk/by-slot/" + slot + "-part" + std::to_string(p)),
                                ignored);
      boost::filesystem::remove(Local("/dev/" + disk->name + std::to_string(p)), ignored);
    }
    disk->partitions.clear();
  } else if (Arg(argv, 3) == "mkpart") {
    // A new partition may carry an old signature: the module wipes it.
    AddPartition(disk->slot, false);
    disk->partitions.back().filesystem = true;
    // Mount refuses a filesystem with this label, so a new partition cannot be mounted until Mkfs
    // has given it another one.
    disk->partitions.back().label = "stale";
    disk->partitions.back().uuid = "0ld5-" + std::to_string(++uuidCounter_);
    disk->partitions.back().marker = "partitioned";
  } else {
    return {"", "parted: unsupported\n", 1, false};
  }
  return {"BYT;\n", "", 0, false};
}

SimAnswer CSimulatedSystem::Mkfs(const std::vector<std::string>& argv) {
  std::string label;
  // The bound leaves room for the value, so a "-L" at the very end is ignored. If the option is
  // repeated, the last value counts.
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-L") label = argv[i + 1];
  }
  std::vector<std::string> operands = Operands(argv, {"-L"});
  RecordWrite("mkfs.ext4", operands.empty() ? "" : operands.back(), argv);
  std::string device = operands.empty() ? "" : ResolveDevice(operands.back());
  SimPartition* part = PartitionOf(device);
  if (part == nullptr) return {"", "mkfs.ext4: No such file or directory\n", 1, false};
  if (DeviceMounted(device)) {
    return {"", device + " is mounted; will not make a filesystem here!\n", 1, false};
  }
  part->filesystem = true;
  part->swap = false;
  part->label = label;
  // The counter is shared with AddPartition and Parted, so formatting again gives a UUID that
  // differs from the earlier ones.
  part->uuid = "5e1c0000-0000-4000-8000-" + std::to_string(100000000000 + ++uuidCounter_);
  part->marker = "formatted " + label;
  return {};
}

SimAnswer CSimulatedSystem::Wipefs(const std::vector<std::string>& argv) {
  std::vector<std::string> operands = Operands(argv, {});
  RecordWrite("wipefs", operands.empty() ? "" : System(operands.back()), argv);
  std::string device = operands.empty() ? "" : ResolveDevice(System(operands.back()));
  SimPartition* part = PartitionOf(device);
  if (part == nullptr) return {"", "wipefs: error: No such file or directory\n", 1, false};
  if (DeviceMounted(device)) {
    return {"", "wipefs: error: " + device + ": probing initialization failed: Device busy\n", 1,
            false};
  }
  SimAnswer a;
  // The message has to be composed before the flag is cleared below. A partition without a
  // filesystem is wiped with no output, and that is still a success.
  if (part->filesystem) a.out = device + ": 2 bytes were erased at offset 0x00000438 (ext4)\n";
  part->filesystem = false;
  part->swap = false;
  part->label.clear();
  part->uuid.clear();
  part->marker = "wiped";
  return a;
}

SimAnswer CSimulatedSystem::Mount(const std::vector<std::string>& argv) {
  std::string type = "auto", options = "defaults";
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-t") type = argv[i + 1];
    if (argv[i] == "-o") options = argv[i + 1];
  }
  std::vector<std::string> operands = Operands(argv, {"-t", "-o"});
  if (operands.size() != 2) return {"", "mount: bad usage\n", 1, false};
  std::string source = operands[0];
  std::string path = System(operands[1]);
  if (!boost::filesystem::is_directory(Local(path))) {
    return {"", "mount: " + path + ": mount point does not exist.\n", 32, false};
  }
  SimMount m;
  m.path = path;
  // The table shows these options whatever was asked for; of the -o words only "bind" has an
  // effect here.
  m.options = "rw,relatime";
  // The added commas make it a match of whole words: "rw,bind" becomes ",rw,bind," and matches,
  // while "rbind" does not.
  bool bind = ("," + options + ",").find(",bind,") != std::string::npos;
  if (bind) {
    std::string from = System(source);
    // A bind takes over the identity of the mount at its source, so DeviceMounted and Lsblk still
    // tie it to the same physical partition. There is no break, so with several mounts on that
    // path the newest one counts.
    for (const SimMount& other : mounts_) {
      if (other.path == from) {
        m.device = other.device;
        m.type = other.type;
        m.serial = other.serial;
        m.partition = other.partition;
        m.attachment = other.attachment;
      }
    }
    if (m.device.empty()) {
      // A bind mount of a directory that is no mount point: the root's device.
      if (!boost::filesystem::is_directory(Local(from))) {
        return {"", "mount: " + from + ": special device does not exist.\n", 32, false};
      }
      m.device = "/dev/vdz";
      m.type = "ext4";
      m.bound = from;
    }
  } else {
    // A source starting with "/" is resolved as a path, links included; other sources are looked
    // up as LABEL= or UUID=.
    std::string device = source[0] == '/' ? ResolveDevice(System(source)) : DeviceOfSource(source);
    SimPartition* part = PartitionOf(device);
    if (part == nullptr || !part->filesystem || part->label == "stale") {
      return {"", "mount: " + path + ": can't find " + source + ".\n", 32, false};
    }
    if (type != "ext4" && type != "auto") {
      return {"", "mount: " + path + ": wrong fs type, bad option, bad superblock.\n", 32, false};
    }
    m.device = device;
    m.type = "ext4";
    Identify(device, m.serial, m.partition, m.attachment);
  }
  // Nothing has been stored up to this point, so a refused mount leaves both mounts_ and the table
  // as they were.
  if (Mounted(path)) return {"", "mount: " + path + ": already mounted.\n", 32, false};
  mounts_.push_back(m);
  WriteMountTable();
  return {};
}

SimAnswer CSimulatedSystem::Umount(const std::vector<std::string>& argv) {
  std::vector<std::string> operands = Operands(argv, {});
  if (operands.empty()) return {"", "umount: bad usage\n", 1, false};
  std::string path = System(operands.back());
  for (const SimMount& m : mounts_) {
    // A mount further down keeps this one busy. The slash in the comparison means "/mnt/a/b"
    // blocks "/mnt/a" but "/mnt/ab" does not.
    if (m.path.size() > path.size() && m.path.compare(0, path.size() + 1, path + "/") == 0) {
      return {"", "umount: " + path + ": target is busy.\n", 32, false};
    }
  }
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (it->path == path) {
      // The search runs backwards to remove the newest mount on the path. A reverse iterator's
      // base() lies one element further on, so it is advanced first: for the last of three mounts,
      // it.base() is the end and std::next(it).base() is the third element.
      mounts_.erase(std::next(it).base());
      WriteMountTable();
      return {};
    }
  }
  return {"", "umount: " + path + ": not mounted.\n", 32, false};
}

SimAnswer CSimulatedSystem::Findmnt(const std::vector<std::string>& argv) {
  if (Has(argv, "--verify")) return {"", "", 0, true};
  if (Arg(argv, argv.size() - 1) == "/" && Has(argv, "SOURCE")) return {"/dev/vdz\n", "", 0, false};
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--mountpoint") continue;
    std::string path = System(argv[i + 1]);
    // The newest mount on a path hides the older ones, so it is the one to report.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (it->path == path) {
        return {RawEscape(it->device) + " " + it->type + " " + it->options + "\n", "", 0, false};
      }
    }
    return {"", "", 1, false};
  }
  return {"", "findmnt: not simulated\n", 1, false};
}

// The owner user exists here only: everything else is the real system's.
SimAnswer CSimulatedSystem::Owner(const std::vector<std::string>& argv) {
  std::string program = argv[0].substr(argv[0].rfind('/') + 1);
  std::vector<std::string> operands = Operands(argv, {});
  bool owner = false;
  for (const std::string& word : operands) {
    // The name counts with or without a trailing colon, the two forms chown accepts for it here.
    if (word == kSimOwner || word == std::string(kSimOwner) + ":") owner = true;
  }
  if (!owner) return {"", "", 0, true};
  if (program == "id") {
    std::string id = std::to_string(kSimOwnerId);
    if (Has(argv, "-gn")) return {std::string(kSimOwner) + "\n", "", 0, false};
    return {(Has(argv, "-u") || Has(argv, "-g")) ? id + "\n"
                                                 : "uid=" + id + "(admin) gid=" + id + "(admin)\n",
            "", 0, false};
  }
  // chown/chgrp USER PATH... to the owner: the files get the owner's ids, as
  // the scripts read them back (the user needs no name on this machine).
  const std::string& user = operands[0];
  // An id of -1 tells lchown to leave that id alone. "chown USER" changes the user only, "chown
  // USER:" changes both, and chgrp changes the group only.
  uid_t uid = program == "chown" ? kSimOwnerId : static_cast<uid_t>(-1);
  gid_t gid = program == "chgrp" || user.back() == ':' ? kSimOwnerId : static_cast<gid_t>(-1);
  for (size_t i = 1; i < operands.size(); ++i) {
    // The paths go to the real lchown without Local, so they must already name files below the
    // root. A link itself is changed, not its target. The loop stops at the first failure, with
    // the earlier files already changed.
    if (lchown(operands[i].c_str(), uid, gid) != 0) {
      return {"", program + ": changing ownership of '" + operands[i] + "': not permitted\n", 1,
              false};
    }
  }
  return {};
}

// chattr +i|-i [--] PATH: the attribute of a directory of the root.
SimAnswer CSimulatedSystem::Chattr(const std::vector<std::string>& argv) {
  std::vector<std::string> operands = Operands(argv, {});
  // "+i" does not start with "-", so Operands returns it as well. The length check keeps a call
  // without a path from taking "+i" for the path; "-i" is dropped as an option.
  if (argv.size() < 3 || operands.empty()) return {"", "chattr: usage\n", 1, false};
  const std::string mode = argv[1];
  const std::string path = System(operands.back());
  if (mode == "+i") {
    // The attribute is only noted in immutable_; the real directory below the root stays writable.
    immutable_.insert(path);
  } else if (mode == "-i") {
    immutable_.erase(path);
  } else {
    return {"", "chattr: not simulated\n", 1, false};
  }
  return {};
}

}  // namespace testing
}  // namespace nk
