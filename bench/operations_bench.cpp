// The module's cost per refresh with 8, 64 and 256 volumes, and the programs
// each operation asks the host to run: repartitioning a disk, publishing a
// volume as a Samba share, an NFS export or an iSCSI target.
//
// The host here simulates a server instead of replaying fixed outputs: the
// helper scripts' files (fstab, smb.conf, exports, the targets configuration),
// the mount table, the partitions made by parted and the filesystems made by
// mkfs change as the module asks, so every operation takes its path of
// success, as on a real server.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "host/host_interface.h"
#include "host/system_paths.h"
#include "ipc/pause.h"
#include "manager/storage_manager.h"

namespace {

using Argv = std::vector<std::string>;

// What a simulated program leaves behind: its whole standard output and its exit code. The
// defaults describe a program that succeeds and prints nothing, which is also what Run gives for a
// program it doesn't recognise.
struct Answer {
  std::string out;
  int code = 0;
};

// The flag is false after parted's mkpart and turns true with mkfs.ext4, so lsblk and blkid show a
// new partition as blank in between. The partition's number is its position in SimDisk::partitions
// plus one.
struct Partition {
  bool filesystem = false;
};

// The module names a disk by slot and the device nodes name it by letter; DeviceOf and DiskOf
// translate between the two through these fields.
struct SimDisk {
  int slot = 0;
  std::string name;  // sdb
  uint64_t bytes = 0;
  std::vector<Partition> partitions;
};

// One iSCSI target. The configuration listing prints name and store, while acl shows up only in
// the output of tgt-admin -s.
struct Target {
  std::string name, store, acl;
};

// A server that the module drives through the host callback.
class CSimulatedServer {
 public:
  // The order matters. gCurrent must be set before Load hands over the callback, because Callback
  // answers -1 while it is null. The thread starts in the body and not in an initializer, since
  // members declared after responder_ would not be constructed yet.
  CSimulatedServer() {
    char pattern[] = "/dev/shm/nk-operations-XXXXXX";
    // The replacement is shorter than the first pattern, so it fits in the array. mkdtemp then
    // overwrites the X characters in place, which is why the pattern is a writable array.
    if (access("/dev/shm", W_OK) != 0) std::strcpy(pattern, "/tmp/nk-operations-XXXXXX");
    root_ = mkdtemp(pattern);
    work_ = root_ + "/work";
    boost::filesystem::create_directories(work_);
    nk::SetSystemRootForTests(root_ + "/root");
    gCurrent = this;
    responder_ = std::thread([this] { Respond(); });
    HostLoadArgs args;
    std::memset(&args, 0, sizeof args);
    args.callback = &CSimulatedServer::Callback;
    unsigned char descriptor[NK_DESCRIPTOR_SIZE] = {};
    Load(&args, descriptor);
  }
  // Respond returns once stopping_ is set and the queue is empty, so answers already queued are
  // still delivered before join comes back. The directory and gCurrent go after that, when the
  // responder can no longer use them.
  ~CSimulatedServer() {
    {
      // Setting the flag under the mutex keeps the responder from missing it between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    responder_.join();
    nk::SetSystemRootForTests("");
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root_, ignored);
    gCurrent = nullptr;
  }

  const std::string& work() const { return work_; }

  // disks slot disks of partitions each; published: every volume gets a
  // publication in turn (Samba, NFS, iSCSI, none) when true.
  void Build(int disks, int partitions, bool published) {
    std::lock_guard<std::mutex> lock(mutex_);
    boost::filesystem::remove_all(root_ + "/root");
    disks_.clear();
    mounts_.clear();
    fstab_.clear();
    smb_ = "[global]\n\tworkgroup = WORKGROUP\n\tserver role = standalone server\n";
    exports_.clear();
    targets_.clear();
    // The operating system on the whole disk vdz.
    File("/dev/vdz", "");
    boost::filesystem::create_directories(Local("/sys/devices/virtual/block/vdz"));
    Link("/sys/class/block/vdz", "../../devices/virtual/block/vdz");
    // Slots count from 3 and letters from b: 256 volumes make 16 disks, sdb in slot 3 to sdq in
    // slot 18. One letter per disk allows 25 disks at most.
    for (int d = 0; d < disks; ++d) {
      SimDisk disk;
      disk.slot = 3 + d;
      disk.name = "sd" + std::string(1, static_cast<char>('b' + d));
      // Large enough for 16 volumes of up to 3 TiB each.
      disk.bytes = 16ull * 3298534883328ull;
      Link("/dev/disk/by-slot/" + std::to_string(disk.slot), "../../" + disk.name);
      File("/dev/" + disk.name, "");
      disks_.push_back(disk);
      // The partition has to go to the element stored in disks_; the local disk has already been
      // copied and is thrown away.
      for (int p = 0; p < partitions; ++p) AddPartition(disks_.back(), true);
    }
    // Written before the early return so that an unpublished server has a mount table too, holding
    // just the root filesystem.
    WriteMounts();
    if (!published) return;
    int i = 0;
    for (const SimDisk& disk : disks_) {
      // The counter i runs on across disks. With 16 partitions per disk the cycle of four comes
      // out even, so 64 volumes give 16 of each kind, the unpublished ones included.
      for (size_t p = 1; p <= disk.partitions.size(); ++p, ++i) {
        std::string name = std::to_string(disk.slot) + "." + std::to_string(p);
        std::string device = "/dev/" + disk.name + std::to_string(p);
        std::string path = "/mnt/zorv/" + name;
        switch (i % 4) {
          // A Samba volume needs three things that agree: the mount, the fstab line that finds it
          // by label, and a share whose path is the mount point. The label is the same text as the
          // mount point.
          case 0:
            mounts_.push_back({device, path});
            fstab_ +=
                "LABEL=" + path + " " + path + " ext4 relatime,errors=remount-ro,nofail 0 0\n";
            smb_ += "[disk" + name + "]\n\tpath = " + path +
                    "\n\tvalid users = admin\n\toplocks = yes\n";
            break;
          // An NFS volume is mounted twice: at its own path and, by a bind entry, at the exported
          // one. For slot 3, partition 2 these are /mnt/zorv/3.2 and /nfs3.2. The remainder by 250
          // keeps the last part of the client address between 1 and 250.
          case 1:
            mounts_.push_back({device, path});
            mounts_.push_back({device, "/nfs" + name});
            fstab_ +=
                "LABEL=" + path + " " + path + " ext4 relatime,errors=remount-ro,nofail 0 0\n";
            fstab_ += path + " /nfs" + name + " none bind 0 0\n";
            exports_ += "/nfs" + name + " 10.0.0." + std::to_string(1 + i % 250) +
                        "(rw,no_subtree_check)\n";
            break;
          // An iSCSI volume gets neither a mount nor an fstab line; the target refers to the
          // partition through its by-slot link.
          case 2:
            targets_.push_back(
                {"iqn.vozizoduvivod:disk" + std::to_string(disk.slot) + ".vol" + std::to_string(p) +
                     ".abc123",
                 "/dev/disk/by-slot/" + std::to_string(disk.slot) + "-part" + std::to_string(p),
                 "10.0.0.7"});
            break;
          default:
            break;
        }
      }
    }
    WriteMounts();
  }

  // Counts execute requests since construction. Take one reading before the work and one after it,
  // and use the difference.
  size_t Programs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return programs_;
  }

  // Waits until every answer was delivered.
  void Drain() {
    // An empty queue is not enough, because Respond takes an answer off the queue before
    // delivering it; busy_ covers that interval. The caller must not hold mutex_.
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  // The host callback is a plain function without an object, so the running server is found
  // through gCurrent.
  static int32_t Callback(const HostRequest* request, HostResult* result) {
    return gCurrent == nullptr ? -1 : gCurrent->Handle(request, result);
  }

  // Runs on the thread that made the request. For an execute message it splits the argument list,
  // lets Run change the simulated state at once, and queues the output for the responder thread.
  // It returns without waiting for the delivery.
  int32_t Handle(const HostRequest* request, HostResult* result) {
    if (request->kind == NK_KIND_LOG) {
      // NK_BENCH_LOG=1 prints the module's lines (to see why an operation
      // stopped short).
      static const bool print = std::getenv("NK_BENCH_LOG") != nullptr;
      if (request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) result->value = print ? 0 : 50;
      if (print && request->subkind == NK_SUBKIND_LOG_LINE && request->length > 0) {
        std::fprintf(stderr, "log %d: %s\n", request->level,
                     static_cast<const char*>(request->data));
      }
      return 0;
    }
    if (request->kind != NK_KIND_CHANNEL) return 0;  // documents are taken
    ChannelHeader header;
    std::memcpy(&header, request->data, sizeof header);
    if (header.type != NK_MSG_EXECUTE) return 0;
    const char* payload = static_cast<const char*>(request->data) + sizeof header;
    std::string text(payload, request->length - sizeof header);
    Argv argv;
    // Each of the two mode flags announces one string ahead of the argument list. These are
    // dropped, so argv[0] is the program itself.
    size_t skip = 0;
    if (header.value & static_cast<int32_t>(NK_MODE_FIRST_STRING)) ++skip;
    if (header.value & static_cast<int32_t>(NK_MODE_SECOND_STRING)) ++skip;
    std::string element;
    // The loop goes one step past the end so that the last element is stored without a closing
    // NUL. The text "lsblk", NUL, "-b" gives two elements, and two NULs in a row give an empty
    // argument, which is kept.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\0') {
        if (skip > 0) {
          --skip;
        } else {
          argv.push_back(element);
        }
        element.clear();
      } else {
        element.push_back(text[i]);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++programs_;
    Answer answer = Run(argv);
    if (std::getenv("NK_BENCH_LOG") != nullptr) {
      std::string line;
      for (const std::string& word : argv) line += word + " ";
      std::fprintf(stderr, "run: %s-> %d\n", line.c_str(), answer.code);
    }
    uint32_t id = header.id;
    // The closure holds its own copies of id and answer, as it runs after this call's locals are
    // gone. The responder needs mutex_ to fetch it, so delivery can't begin while Handle still
    // holds the lock.
    queue_.push_back([this, id, answer] {
      Deliver(id, NK_MSG_STARTED, 0, std::string());
      // Output longer than one payload is cut into several messages in order. Empty output sends
      // no such message, leaving just the start and the end.
      for (size_t offset = 0; offset < answer.out.size(); offset += NK_CHANNEL_MAX_PAYLOAD) {
        Deliver(id, NK_MSG_STDOUT, 0, answer.out.substr(offset, NK_CHANNEL_MAX_PAYLOAD));
      }
      // The end message carries the code in the form of a wait status, with the exit code in the
      // second byte: code 2 is sent as 512.
      Deliver(id, NK_MSG_ENDED, (answer.code & 0xFF) << 8, std::string());
    });
    wake_.notify_all();
    return 0;
  }

  // Delivers answers one at a time in the order they were queued.
  void Respond() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ends on an empty queue only when stopping_ is set, so remaining answers are
      // worked off before the thread leaves.
      if (queue_.empty()) return;
      std::function<void()> next = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // Delivery runs unlocked because the module may make new requests meanwhile, and Handle
      // needs the same mutex. Holding it here could deadlock.
      lock.unlock();
      next();
      lock.lock();
      busy_ = false;
      // Handle may have queued more during the delivery, so the queue is tested again before Drain
      // is woken.
      if (queue_.empty()) idle_.notify_all();
    }
  }

  // Builds one channel message, header first and payload straight after it, and passes it in
  // through IOCTL. The size field of the header counts the header as well.
  static void Deliver(uint32_t id, uint32_t type, int32_t value, const std::string& payload) {
    std::string message(sizeof(ChannelHeader) + payload.size(), '\0');
    ChannelHeader header{static_cast<uint32_t>(message.size()), id, type, value};
    std::memcpy(&message[0], &header, sizeof header);
    if (!payload.empty()) std::memcpy(&message[sizeof header], payload.data(), payload.size());
    IoctlRequest request;
    std::memset(&request, 0, sizeof request);
    request.code = NK_IOCTL_CHANNEL_DATA;
    request.length = static_cast<int32_t>(message.size());
    request.data = message.data();
    ReplyBlock reply;
    IOCTL(&request, &reply);
  }

  // ---- the simulated system ----

  std::string Local(const std::string& absolute) const { return root_ + "/root" + absolute; }
  void File(const std::string& absolute, const std::string& content) {
    boost::filesystem::create_directories(boost::filesystem::path(Local(absolute)).parent_path());
    std::ofstream(Local(absolute)) << content;
  }
  // An existing link is removed first, since create_symlink fails when the name is taken. Targets
  // are given relative to the link, so they resolve inside the simulated root; an absolute one
  // would lead to the real /dev.
  void Link(const std::string& absolute, const std::string& target) {
    boost::filesystem::create_directories(boost::filesystem::path(Local(absolute)).parent_path());
    boost::system::error_code ignored;
    boost::filesystem::remove(Local(absolute), ignored);
    boost::filesystem::create_symlink(target, Local(absolute), ignored);
  }
  // Appends a partition with the next number, so numbers run from 1 without gaps, and adds its
  // by-slot link and device node.
  void AddPartition(SimDisk& disk, bool filesystem) {
    disk.partitions.push_back(Partition{filesystem});
    std::string number = std::to_string(disk.partitions.size());
    Link("/dev/disk/by-slot/" + std::to_string(disk.slot) + "-part" + number,
         "../../" + disk.name + number);
    std::string node = Local("/dev/" + disk.name + number);
    // Creating a device node takes privileges; where mknod fails, an ordinary file takes its place
    // so that the path still exists.
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0)
      File("/dev/" + disk.name + number, "");
  }
  // Writes the whole mount table anew, the root filesystem first. It has to follow a change of
  // mounts_, or the file and the list disagree.
  void WriteMounts() {
    std::string text = "/dev/vdz / ext4 rw,relatime 0 0\n";
    for (const auto& m : mounts_) text += m.first + " " + m.second + " ext4 rw,relatime 0 0\n";
    File("/proc/mounts", text);
  }
  // Matches by prefix, so "/dev/sdb2" finds sdb and partition 2, while "/dev/sdb" gives partition
  // 0. An empty or unknown device gives null and leaves *partition as it was. One-letter suffixes
  // ensure that no disk's name is the beginning of another's.
  SimDisk* DiskOf(const std::string& device, size_t* partition) {
    for (SimDisk& disk : disks_) {
      std::string base = "/dev/" + disk.name;
      if (device.compare(0, base.size(), base) != 0) continue;
      if (partition != nullptr)
        *partition = std::strtoul(device.c_str() + base.size(), nullptr, 10);
      return &disk;
    }
    return nullptr;
  }
  // The partition behind a label /mnt/zorv/S.V or a link /dev/disk/by-slot/S-partV.
  std::string DeviceOf(const std::string& slotAndVolume) {
    int slot = 0, volume = 0;
    // The skipped character set covers both separators: "3.1" and "3-part1" each read as slot 3,
    // volume 1, and become "/dev/sdb1". With just one number the result is empty. Whether the
    // partition exists is not tested here.
    if (std::sscanf(slotAndVolume.c_str(), "%d%*[.part-]%d", &slot, &volume) != 2) return "";
    for (const SimDisk& disk : disks_) {
      if (disk.slot == slot) return "/dev/" + disk.name + std::to_string(volume);
    }
    return "";
  }
  bool Mounted(const std::string& path) const {
    for (const auto& m : mounts_) {
      if (m.second == path) return true;
    }
    return false;
  }

  // Plays one program against the simulated state and returns its answer. Handle calls it with
  // mutex_ held, so it and its helpers must not lock again. argv needs at least one element.
  Answer Run(const Argv& argv) {
    Answer a;
    const std::string& program = argv[0];
    // A missing argument reads as an empty string, so the comparisons below simply don't match.
    auto arg = [&](size_t i) { return i < argv.size() ? argv[i] : std::string(); };
    if (program == "lsblk") {
      SimDisk* disk = DiskOf(argv.back(), nullptr);
      if (disk == nullptr) return {"", 32};
      a.out = "disk " + disk->name + " " + std::to_string(disk->bytes) + "    \n";
      // The disk is shared out evenly, whatever sizes parted was asked for, less 4096 bytes each.
      // Sixteen partitions get 3 TiB minus 4096, that is 3298534879232 bytes.
      uint64_t size = disk->partitions.empty() ? 0 : disk->bytes / disk->partitions.size() - 4096;
      for (size_t p = 1; p <= disk->partitions.size(); ++p) {
        std::string label = "/mnt/zorv/" + std::to_string(disk->slot) + "." + std::to_string(p);
        bool fs = disk->partitions[p - 1].filesystem;
        // Columns are separated by single spaces and an empty column keeps its separator. A
        // partition without a filesystem therefore ends in four spaces after the size, just like
        // the disk line.
        a.out += "part " + disk->name + std::to_string(p) + " " + std::to_string(size) + " " +
                 (fs ? "55b05614-fc7a " : " ") + (fs ? "ext4 " + label : " ") + " " +
                 (Mounted(label) ? label : "") + "\n";
      }
    } else if (program == "blkid") {
      size_t p = 0;
      // The argument must start with the by-slot prefix, which is cut off:
      // "/dev/disk/by-slot/3-part1" leaves "3-part1", and DiskOf then sets p to 1.
      SimDisk* disk = DiskOf(DeviceOf(arg(4).substr(std::strlen("/dev/disk/by-slot/"))), &p);
      // The checks on p come before the access, as p - 1 would wrap around for 0. A missing
      // partition and one without a filesystem get the same answer, code 2 and no output.
      if (disk == nullptr || p == 0 || p > disk->partitions.size() ||
          !disk->partitions[p - 1].filesystem) {
        return {"", 2};
      }
      a.out = "DEVNAME=" + arg(4) + "\nLABEL=/mnt/zorv/" + std::to_string(disk->slot) + "." +
              std::to_string(p) + "\nTYPE=ext4\n";
    } else if (program == "mkfs.ext4") {
      size_t p = 0;
      SimDisk* disk = DiskOf(DeviceOf(arg(4).substr(std::strlen("/dev/disk/by-slot/"))), &p);
      if (disk != nullptr && p >= 1 && p <= disk->partitions.size()) {
        disk->partitions[p - 1].filesystem = true;
      }
    } else if (program == "parted") {
      SimDisk* disk = DiskOf(arg(2), nullptr);
      if (disk == nullptr) return {"", 1};
      if (arg(3) == "mklabel") {
        // A new label drops the by-slot links together with the partitions, so that a link to a
        // partition that is gone can't be found. The list is cleared afterwards because its size
        // drives this loop.
        for (size_t p = 1; p <= disk->partitions.size(); ++p) {
          boost::filesystem::remove(Local("/dev/disk/by-slot/" + std::to_string(disk->slot) +
                                          "-part" + std::to_string(p)));
        }
        disk->partitions.clear();
      } else if (arg(3) == "mkpart") {
        AddPartition(*disk, false);
      }
    } else if (program == "scripts/networkstorage_nkfstab.sh") {
      // The new table is collected in fstabNk_ and becomes visible to "read" only with the rename
      // of /etc/fstab.nk. A rename of another file succeeds and changes nothing. The Samba and
      // exports scripts below follow the same pattern.
      if (arg(1) == "read") a.out = fstab_;
      if (arg(1) == "create") fstabNk_.clear();
      if (arg(1) == "addentry") {
        fstabNk_ += arg(3) + " " + arg(4) + " " + arg(5) + " " + arg(6) + " " + arg(7) + " " +
                    arg(8) + "\n";
      }
      if (arg(1) == "rename" && arg(2) == "/etc/fstab.nk") fstab_ = fstabNk_;
    } else if (program == "scripts/nkmount.sh") {
      const std::string path = arg(argv.size() - 1);
      if (arg(1) == "query") {
        if (!Mounted(path)) return {"", 1};
        a.out = path + " /dev/x ext4 rw\n";
      } else if (arg(1) == "mount" && !Mounted(path)) {
        // Looks the mount point up in the simulated fstab; if several lines name it, the last one
        // counts. Mounting a path that is already mounted never gets here and succeeds without a
        // change.
        std::istringstream lines(fstab_);
        std::string device, point, source;
        for (std::string line; std::getline(lines, line);) {
          std::istringstream words(line);
          if (words >> device >> point && point == path) source = device;
        }
        // Sixteen characters are "LABEL=" and "/mnt/zorv/", so "LABEL=/mnt/zorv/3.1" leaves "3.1"
        // and resolves to /dev/sdb1.
        if (source.compare(0, 6, "LABEL=") == 0) source = DeviceOf(source.substr(16));
        // A bind entry names a mounted directory as its source. It is replaced by the device
        // mounted there, so /nfs3.2 is listed with /dev/sdb2, as the other mount of the volume is.
        for (const auto& m : mounts_) {
          if (m.second == source) source = m.first;  // a bind mount
        }
        if (source.empty()) return {"", 32};
        mounts_.push_back({source, path});
        WriteMounts();
      } else if (arg(1) == "umount") {
        // Removes the first mount at the path and stops, since erase invalidates the iterator. A
        // path that isn't mounted still counts as success.
        for (auto it = mounts_.begin(); it != mounts_.end(); ++it) {
          if (it->second == path) {
            mounts_.erase(it);
            break;
          }
        }
        WriteMounts();
      }
    } else if (program == "scripts/nkstat.sh") {
      if (arg(1).compare(0, 5, "/etc/") == 0) return {"", 1};
      a.out = arg(1) + "\n";
    } else if (program == "scripts/nksmb.sh") {
      if (arg(1) == "readconfig") a.out = smb_;
      if (arg(1) == "create") smbNk_.clear();
      if (arg(1) == "addsection") smbNk_ += "[" + arg(2) + "]\n";
      if (arg(1) == "addentry") smbNk_ += "\t" + arg(2) + " = " + arg(3) + "\n";
      if (arg(1) == "rename" && arg(2) == "/etc/samba/smb.conf.nk") smb_ = smbNk_;
    } else if (program == "scripts/nkexports.sh") {
      if (arg(1) == "create") exportsNk_.clear();
      if (arg(1) == "addentry") exportsNk_ += arg(2) + "\n";
      if (arg(1) == "rename" && arg(2) == "/etc/exports.nk") exports_ = exportsNk_;
    } else if (program == "exportfs") {
      if (arg(1) == "-v") {
        // Lists one line per client: an export line with two clients becomes two lines that repeat
        // the path.
        std::istringstream lines(exports_);
        for (std::string line; std::getline(lines, line);) {
          std::istringstream words(line);
          std::string path, client;
          words >> path;
          while (words >> client) a.out += path + "      \t" + client + "\n";
        }
      }
    } else if (program == "scripts/targetsconfigurator.sh") {
      if (arg(1) == "-r") {
        a.out = "default-driver iscsi\nMaxRecvDataSegmentLength=262144\n";
        for (const Target& t : targets_) {
          a.out += "<target " + t.name + ">\nbacking-store " + t.store + "\n</target>\n";
        }
      }
      // As with fstab, -c empties the draft, -t adds a target to it, and -m puts the draft in
      // force. Until -m, both -r and tgt-admin -s keep showing the old targets.
      if (arg(1) == "-c") targetsNk_.clear();
      if (arg(1) == "-t") targetsNk_.push_back({arg(2), arg(3), arg(4)});
      if (arg(1) == "-m") targets_ = targetsNk_;
    } else if (program == "tgt-admin") {
      if (arg(1) == "-s") {
        // Target numbers are positions in the current list, so they can shift when a target is
        // removed.
        int n = 1;
        for (const Target& t : targets_) {
          a.out += "Target " + std::to_string(n++) + ": " + t.name +
                   "\n    System information:\n        Driver: iscsi\n        State: ready\n"
                   "    LUN information:\n        LUN: 0\n            Type: controller\n"
                   "            Backing store path: None\n        LUN: 1\n            Type: "
                   "disk\n            Backing store path: " +
                   t.store + "\n    Account information:\n    ACL information:\n        " + t.acl +
                   "\n";
        }
      }
    } else if (program == "tgtadm") {
      a.out = "1.0.85\n";
    } else if (program == "lsb_release") {
      a.out = "12\n";
    } else if (program == "service") {
      if (arg(2) == "status") a.out = "     Active: active (running)\n";
    } else if (program == "findmnt") {
      // Must name the same device as the root line in WriteMounts and the disk that Build sets up
      // outside the slots.
      a.out = "/dev/vdz\n";
    }
    return a;
  }

  // Holds one server at a time: a second instance would take over the callbacks of the first.
  static CSimulatedServer* gCurrent;
  std::string root_, work_;
  // Guards the queue, the two flags, the program count and the simulated system below.
  std::mutex mutex_;
  // wake_ rouses the responder for a new answer or the stop; idle_ tells Drain that the queue has
  // run empty.
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false, stopping_ = false;
  std::thread responder_;
  size_t programs_ = 0;

  std::vector<SimDisk> disks_;
  std::vector<std::pair<std::string, std::string>> mounts_;  // device, mount point
  // Each pair is the file in force and the draft being written, which replaces it on rename.
  std::string fstab_, fstabNk_, smb_, smbNk_, exports_, exportsNk_;
  std::vector<Target> targets_, targetsNk_;
};
CSimulatedServer* CSimulatedServer::gCurrent = nullptr;

// The programs the module checks for in the PATH.
void StandInPrograms(const std::string& directory) {
  // The files just have to exist and be executable; the output the module gets for a program comes
  // from Run. PATH changes for the whole process and stays changed afterwards.
  std::string bin = directory + "/bin";
  boost::filesystem::create_directories(bin);
  for (const char* name :
       {"parted", "mkfs.ext4", "mount", "umount", "tgt-admin", "tgtd", "smbd", "exportfs"}) {
    std::ofstream(bin + "/" + name) << "#!/bin/sh\nexit 0\n";
    chmod((bin + "/" + name).c_str(), 0755);
  }
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
}

// Time the calling thread spent on the processor, waiting excluded. Only the difference of two
// readings on the same thread means anything.
double ThreadCpuSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A manager as the worker has it after start-up, on the simulated server.
struct Module {
  // The server must have been built before, as the first refresh already looks at its disks. A
  // failed chdir aborts, because relative paths would otherwise lead into the directory the
  // benchmark was started from. The empty pause handler makes the module's pauses take no time.
  explicit Module(CSimulatedServer& server) {
    if (chdir(server.work().c_str()) != 0) std::abort();
    nk::SetPauseHandlerForTests([](std::chrono::milliseconds) {});
    manager.config.SetOwner("admin", 1000, 1000);
    manager.config.SetSerialNumber("ABC123");
    manager.FindOsDisk();
    manager.RefreshStorage(false);
    manager.config.QueryVersions();
  }
  ~Module() { nk::SetPauseHandlerForTests(nullptr); }
  // One request as the worker carries it out, with the refresh after it.
  void Process(const std::string& text) {
    // Refreshes only when ProcessMessage returns true.
    if (manager.ProcessMessage(text)) manager.RefreshStorage(false);
  }
  nk::StorageManager manager;
};

// Module CPU of one refresh cycle (the calling thread's time: the simulated
// host answers on its own thread). Arguments: volumes; report (0: nothing
// changed, so nothing is sent; 1: forced, the full status is built, sent and
// saved).
void BM_Refresh(benchmark::State& state) {
  const int volumes = static_cast<int>(state.range(0));
  const bool report = state.range(1) != 0;
  CSimulatedServer server;
  StandInPrograms(server.work());
  // At most 16 volumes share a disk: 8 volumes are one disk of 8, 64 are four disks of 16, and 256
  // are sixteen.
  const int perDisk = volumes < 16 ? volumes : 16;
  server.Build(volumes / perDisk, perDisk, true);
  Module module(server);
  size_t volumesSeen = 0;
  // Guards the result: a refresh that missed some volumes would look cheaper than it is.
  for (const auto& disk : module.manager.disks) volumesSeen += disk.second.volumes.size();
  if (volumesSeen != static_cast<size_t>(volumes)) state.SkipWithError("volumes not discovered");
  // Read after Module is constructed, so the programs of its start-up and first refresh don't
  // count.
  size_t programs = server.Programs();
  double cpu = 0;
  for (auto _ : state) {
    double before = ThreadCpuSeconds();
    module.manager.RefreshStorage(report);
    cpu += ThreadCpuSeconds() - before;
  }
  server.Drain();
  state.counters["module_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
  state.counters["programs"] =
      static_cast<double>(server.Programs() - programs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Refresh)
    ->ArgsProduct({{8, 64, 256}, {0, 1}})
    ->ArgNames({"volumes", "report"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Programs run by one operation on a disk in slot 3 with two unpublished
// volumes, the refresh that follows included.
enum Operation { kRepartition, kSamba, kNfs, kIscsi };
void BM_Operation(benchmark::State& state) {
  const Operation operation = static_cast<Operation>(state.range(0));
  // Indexed by Operation, as is expected below, so the order of both must follow the enumerators
  // and not the Type numbers: kNfs comes before kIscsi, though its request has Type 4 and the
  // other Type 2.
  const char* requests[] = {
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Disk ID=\"3\" Volumes=\"4\"/>"
      "</NetworkStorage></Zorv>",
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"1\"/>"
      "</NetworkStorage></Zorv>",
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"4\" "
      "AllowedAddress=\"10.0.0.1\"/></NetworkStorage></Zorv>",
      "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\"><Volume ID=\"1\" Disk=\"3\" Type=\"2\" "
      "AllowedAddress=\"iqn.1993-08.org.debian:01:abc\"/></NetworkStorage></Zorv>",
  };
  const int expected[] = {nk::kVolumeNone, nk::kVolumeSamba, nk::kVolumeNfs, nk::kVolumeIscsi};
  CSimulatedServer server;
  StandInPrograms(server.work());
  size_t programs = 0;
  bool done = true;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round starts again from one disk with two blank-role volumes and a new manager, because
    // the operation before it changed the server.
    server.Build(1, 2, false);
    Module module(server);
    size_t before = server.Programs();
    state.ResumeTiming();
    module.Process(requests[operation]);
    state.PauseTiming();
    // Lets answers still under way arrive before the count is read and before the manager is
    // destroyed.
    server.Drain();
    // Overwritten each round, so the counter reports the last one and not a sum.
    programs = server.Programs() - before;
    const nk::Disk& disk = module.manager.disks[3];
    // One failed round keeps done false for good. The size is compared first, so begin() is not
    // dereferenced on an empty collection. Repartitioning must turn two volumes into four; the
    // others keep two and give the first its new type.
    done = done && disk.volumes.size() == (operation == kRepartition ? 4u : 2u) &&
           disk.volumes.begin()->second.type == expected[operation];
    state.ResumeTiming();
  }
  if (!done) state.SkipWithError("the operation did not reach its end");
  state.counters["programs"] = static_cast<double>(programs);
}
BENCHMARK(BM_Operation)
    ->DenseRange(kRepartition, kIscsi)
    ->ArgName("operation")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
