#include "bench/support/simulated_server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench/support/spawn.h"
#include "host/system_paths.h"
#include "ipc/pause.h"

extern char** environ;

namespace nk {
namespace bench {
namespace {

namespace fs = boost::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Debian's own files where the module finds them on a fresh server.
constexpr char kDebianExports[] =
    "# /etc/exports: the access control list for filesystems which may be exported\n"
    "#\t\tto NFS clients.  See exports(5).\n"
    "#\n"
    "# Example for NFSv2 and NFSv3:\n"
    "# /srv/homes       hostname1(rw,sync,no_subtree_check) hostname2(ro,sync,no_subtree_check)\n"
    "#\n"
    "# Example for NFSv4:\n"
    "# /srv/nfs4        gss/krb5i(rw,sync,fsid=0,crossmnt,no_subtree_check)\n"
    "# /srv/nfs4/homes  gss/krb5i(rw,sync,no_subtree_check)\n"
    "#\n";
constexpr char kDebianTargets[] =
    "# Empty targets configuration file -- please see the package\n"
    "# documentation directory for an example.\n"
    "#\n"
    "# You can drop individual config snippets into /etc/tgt/conf.d\n"
    "include /etc/tgt/conf.d/*.conf\n";
constexpr char kDebianFstab[] = "# UNCONFIGURED FSTAB FOR BASE SYSTEM\n";
constexpr char kSmallGlobal[] =
    "[global]\n\tworkgroup = WORKGROUP\n\tserver role = standalone server\n";

// Stand-ins for the programs the helper scripts ask about the mount table:
// they keep the mount table of the system root (NK_SYSTEM_ROOT/proc/mounts).
struct StandIn {
  const char* name;
  const char* text;
};
const StandIn kMountStandIns[] = {
    {"chattr",
     "#!/bin/sh\n"
     "# chattr +i|-i -- PATH: the system root's directories keep their attributes.\n"
     "exit 0\n"},
    {"mount",
     "#!/bin/sh\n"
     "# mount -t TYPE -o OPTIONS -- SOURCE TARGET, recorded in the mount table.\n"
     "root=$NK_SYSTEM_ROOT\n"
     "table=$root/proc/mounts\n"
     "type=auto\n"
     "while [ $# -gt 0 ]; do\n"
     "  case $1 in\n"
     "  -t) type=$2; shift 2 ;;\n"
     "  -o) shift 2 ;;\n"
     "  --) shift; break ;;\n"
     "  -*) shift ;;\n"
     "  *) break ;;\n"
     "  esac\n"
     "done\n"
     "[ $# -eq 2 ] || { echo 'mount: a source and a target are expected' >&2; exit 1; }\n"
     "source=$1\n"
     "target=${2#\"$root\"}\n"
     "case $source in\n"
     "LABEL=/mnt/zorv/*)\n"
     "  name=${source#LABEL=/mnt/zorv/}\n"
     "  device=$(readlink -f -- \"$root/dev/disk/by-slot/${name%%.*}-part${name#*.}\") ||"
     " device=\n"
     "  device=${device#\"$root\"}\n"
     "  ;;\n"
     "\"$root\"/*)\n"
     "  # A bind mount shows the device and type of what it binds.\n"
     "  found=$(awk -v p=\"${source#\"$root\"}\" '$2 == p { d = $1; t = $3 } END { print d, t }'"
     " \"$table\")\n"
     "  device=${found% *}\n"
     "  type=${found#* }\n"
     "  ;;\n"
     "*) device=$source ;;\n"
     "esac\n"
     "[ -n \"$device\" ] || { echo \"mount: cannot find $source\" >&2; exit 32; }\n"
     "printf '%s %s %s rw,relatime 0 0\\n' \"$device\" \"$target\" \"$type\" >>\"$table\"\n"},
    {"umount",
     "#!/bin/sh\n"
     "# umount [--] TARGET: the last mount on TARGET leaves the mount table.\n"
     "root=$NK_SYSTEM_ROOT\n"
     "table=$root/proc/mounts\n"
     "[ \"${1-}\" = -- ] && shift\n"
     "if awk -v p=\"${1#\"$root\"}\" '{ line[NR] = $0; if ($2 == p) last = NR }\n"
     "    END { for (i = 1; i <= NR; i++) if (i != last) print line[i]; exit !last }'"
     " \"$table\" >\"$table.new\"; then\n"
     "  mv -f -- \"$table.new\" \"$table\"\n"
     "else\n"
     "  rm -f -- \"$table.new\"\n"
     "  echo \"umount: $1: not mounted\" >&2\n"
     "  exit 32\n"
     "fi\n"},
    {"mountpoint",
     "#!/bin/sh\n"
     "# mountpoint [-q] [--] PATH: true when PATH is a mount point in the mount table.\n"
     "root=$NK_SYSTEM_ROOT\n"
     "while [ $# -gt 0 ]; do\n"
     "  case $1 in -q | --) shift ;; *) break ;; esac\n"
     "done\n"
     "awk -v p=\"${1#\"$root\"}\" '$2 == p { found = 1 } END { exit !found }'"
     " \"$root/proc/mounts\"\n"},
    {"findmnt",
     "#!/bin/sh\n"
     "# Mount-point queries are answered from the mount table; anything else\n"
     "# (such as --verify) is the real findmnt's.\n"
     "root=$NK_SYSTEM_ROOT\n"
     "point=\n"
     "previous=\n"
     "for argument; do\n"
     "  [ \"$previous\" = --mountpoint ] && point=$argument\n"
     "  previous=$argument\n"
     "done\n"
     "if [ -n \"$point\" ]; then\n"
     "  awk -v p=\"${point#\"$root\"}\" '$2 == p { print $1, $3, $4 }' \"$root/proc/mounts\"\n"
     "  exit\n"
     "fi\n"
     "for directory in /usr/bin /bin; do\n"
     "  [ -x \"$directory/findmnt\" ] && exec \"$directory/findmnt\" \"$@\"\n"
     "done\n"
     "exit 127\n"},
};

void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

}  // namespace

CSimulatedServer* CSimulatedServer::gCurrent = nullptr;

std::string DiskName(int index) {
  std::string letters;
  for (int n = index + 2; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('a' + (n - 1) % 26));
  }
  return "sd" + letters;
}

std::string BenchRootParent() {
  for (const char* name : {"NK_BENCH_ROOT", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') return value;
  }
  return "/tmp";
}

std::string FilesystemOf(const std::string& path) {
  struct statfs info;
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4";  // ext2, ext3 and ext4 share the magic number
    case 0x01021994:
      return "tmpfs";
    case 0x9123683E:
      return "btrfs";
    case 0x58465342:
      return "xfs";
    case 0x794C7630:
      return "overlay";
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
  return hex;
}

std::string SystemProgram(const std::string& name) {
  for (const char* directory : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(directory) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

CSimulatedServer::CSimulatedServer(bool realScripts) : realScripts_(realScripts) {
  // Without real scripts nothing is written but by the module: memory will
  // do. With them, a disk filesystem (BenchRootParent).
  std::string pattern = "/dev/shm/nk-bench-XXXXXX";
  if (realScripts_ || access("/dev/shm", W_OK) != 0) {
    pattern = BenchRootParent() + "/nk-bench-XXXXXX";
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a directory like %s\n", pattern.c_str());
    std::exit(1);
  }
  root_ = name.data();
  if (realScripts_) {
    SpawnResult disk = Spawn({SystemProgram("findmnt"), "-n", "-o", "SOURCE", "/"});
    rootDisk_ = disk.out.substr(0, disk.out.find('\n'));
    struct stat node;
    if (stat(rootDisk_.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) rootDisk_.clear();
  }
  work_ = root_ + "/work";
  fs::create_directories(work_);
  if (realScripts_) {
    fs::create_symlink(NK_BENCH_SCRIPTS, work_ + "/scripts");
    const std::string standIns = root_ + "/standins";
    fs::create_directories(standIns);
    for (const StandIn& standIn : kMountStandIns) {
      WriteExecutable(standIns + "/" + standIn.name, standIn.text);
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "PATH=", 5) != 0 && std::strncmp(*entry, "NK_", 3) != 0) {
        scriptEnvironment_.push_back(*entry);
      }
    }
    scriptEnvironment_.push_back("PATH=" + standIns +
                                 ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    scriptEnvironment_.push_back("NK_SYSTEM_ROOT=" + root());
  }
  // The real scripts change owners for real: the module's user is then this
  // process's own.
  const passwd* user = realScripts_ ? getpwuid(getuid()) : nullptr;
  if (user != nullptr) {
    owner_ = user->pw_name;
    ownerUid_ = user->pw_uid;
    ownerGid_ = user->pw_gid;
  }
  SetSystemRootForTests(root());
  gCurrent = this;
  responder_ = std::thread([this] { Respond(); });
  HostLoadArgs args;
  std::memset(&args, 0, sizeof args);
  args.callback = &CSimulatedServer::Callback;
  unsigned char descriptor[NK_DESCRIPTOR_SIZE] = {};
  Load(&args, descriptor);
}

CSimulatedServer::~CSimulatedServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  responder_.join();
  SetSystemRootForTests("");
  boost::system::error_code ignored;
  fs::remove_all(root_, ignored);
  gCurrent = nullptr;
}

void CSimulatedServer::Build(const Layout& layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  fs::remove_all(root());
  disks_.clear();
  mounts_.clear();
  fstab_ = realScripts_ ? kDebianFstab : "";
  smb_ = layout.smbConf.empty() ? kSmallGlobal : layout.smbConf;
  exports_ = realScripts_ ? kDebianExports : "";
  targets_.clear();
  // The operating system on the whole disk vdz.
  File("/dev/vdz", "");
  fs::create_directories(Local("/sys/devices/virtual/block/vdz"));
  Link("/sys/class/block/vdz", "../../devices/virtual/block/vdz");
  for (int d = 0; d < layout.disks; ++d) {
    SimDisk disk;
    disk.slot = 3 + d;
    disk.name = DiskName(d);
    // Large enough for 16 volumes of up to 3 TiB each.
    disk.bytes = 16ull * 3298534883328ull;
    Link("/dev/disk/by-slot/" + std::to_string(disk.slot), "../../" + disk.name);
    File("/dev/" + disk.name, "");
    disks_.push_back(disk);
    for (int p = 0; p < layout.partitions; ++p) AddPartition(disks_.back());
  }
  int i = 0;
  int shares = 0;
  for (const SimDisk& disk : disks_) {
    for (size_t p = 1; p <= disk.filesystems.size(); ++p, ++i) {
      std::string name = std::to_string(disk.slot) + "." + std::to_string(p);
      std::string device = "/dev/" + disk.name + std::to_string(p);
      std::string path = "/mnt/zorv/" + name;
      std::string fstabLine =
          "LABEL=" + path + " " + path + " ext4 relatime,errors=remount-ro,nofail 0 0\n";
      // A share as the module writes it.
      std::string share = "[disk" + name + "]\n\tcomment = Archive target for disk" + name +
                          "\n\tpath = " + path +
                          "\n\tbrowsable = yes\n\tread only = no\n\tguest ok = yes\n"
                          "\twritable = yes\n\tcreate mask = 0775\n\tdirectory mask = 0775\n"
                          "\tvalid users = admin\n\toplocks = yes\n";
      bool shared = &disk != &disks_.front() && shares < layout.sambaShares;
      if (shared) {
        ++shares;
        mounts_.push_back({device, path});
        fstab_ += fstabLine;
        smb_ += share;
        continue;
      }
      if (!layout.published) continue;
      switch (i % 4) {
        case 0:
          mounts_.push_back({device, path});
          fstab_ += fstabLine;
          smb_ += share;
          break;
        case 1:
          mounts_.push_back({device, path});
          mounts_.push_back({device, "/nfs" + name});
          fstab_ += fstabLine;
          fstab_ += path + " /nfs" + name + " none bind 0 0\n";
          exports_ +=
              "/nfs" + name + " 10.0.0." + std::to_string(1 + i % 250) + "(rw,no_subtree_check)\n";
          break;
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
  if (realScripts_) WriteFiles();
}

size_t CSimulatedServer::Programs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return programs_;
}

void CSimulatedServer::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

int32_t CSimulatedServer::Callback(const HostRequest* request, HostResult* result) {
  return gCurrent == nullptr ? -1 : gCurrent->Handle(request, result);
}

int32_t CSimulatedServer::Handle(const HostRequest* request, HostResult* result) {
  if (request->kind == NK_KIND_LOG) {
    // NK_BENCH_LOG=1 prints the module's lines (to see why an operation
    // stopped short).
    static const bool print = std::getenv("NK_BENCH_LOG") != nullptr;
    if (request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) result->value = print ? 0 : 50;
    if (print && request->subkind == NK_SUBKIND_LOG_LINE && request->length > 0) {
      std::fprintf(stderr, "log %d: %s\n", request->level, static_cast<const char*>(request->data));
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
  size_t skip = 0;
  if (header.value & static_cast<int32_t>(NK_MODE_FIRST_STRING)) ++skip;
  if (header.value & static_cast<int32_t>(NK_MODE_SECOND_STRING)) ++skip;
  std::string element;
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
  uint32_t id = header.id;
  // The program runs on the responder thread, never inside the module's
  // send (the module holds its channel while it sends).
  queue_.push_back([this, id, argv] {
    const auto start = std::chrono::steady_clock::now();
    Answer answer = Run(argv);
    if (std::getenv("NK_BENCH_LOG") != nullptr) {
      std::string line;
      for (const std::string& word : argv) line += word + " ";
      std::fprintf(
          stderr, "run: %s-> %d (%.2f ms)\n", line.c_str(), answer.status >> 8,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    Deliver(id, NK_MSG_STARTED, 0, std::string());
    for (size_t offset = 0; offset < answer.out.size(); offset += NK_CHANNEL_MAX_PAYLOAD) {
      Deliver(id, NK_MSG_STDOUT, 0, answer.out.substr(offset, NK_CHANNEL_MAX_PAYLOAD));
    }
    for (size_t offset = 0; offset < answer.err.size(); offset += NK_CHANNEL_MAX_PAYLOAD) {
      Deliver(id, NK_MSG_STDERR, 0, answer.err.substr(offset, NK_CHANNEL_MAX_PAYLOAD));
    }
    Deliver(id, NK_MSG_ENDED, answer.status, std::string());
  });
  wake_.notify_all();
  return 0;
}

void CSimulatedServer::Respond() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::function<void()> next = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    next();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void CSimulatedServer::Deliver(uint32_t id, uint32_t type, int32_t value,
                               const std::string& payload) {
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

void CSimulatedServer::File(const std::string& absolute, const std::string& content) {
  fs::create_directories(fs::path(Local(absolute)).parent_path());
  std::ofstream(Local(absolute)) << content;
}

void CSimulatedServer::Link(const std::string& absolute, const std::string& target) {
  fs::create_directories(fs::path(Local(absolute)).parent_path());
  boost::system::error_code ignored;
  fs::remove(Local(absolute), ignored);
  fs::create_symlink(target, Local(absolute), ignored);
}

void CSimulatedServer::AddPartition(SimDisk& disk) {
  disk.filesystems.push_back(true);
  std::string number = std::to_string(disk.filesystems.size());
  Link("/dev/disk/by-slot/" + std::to_string(disk.slot) + "-part" + number,
       "../../" + disk.name + number);
  std::string node = Local("/dev/" + disk.name + number);
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0) {
    File("/dev/" + disk.name + number, "");
  }
}

void CSimulatedServer::WriteMounts() {
  std::string text = "/dev/vdz / ext4 rw,relatime 0 0\n";
  for (const auto& m : mounts_) text += m.first + " " + m.second + " ext4 rw,relatime 0 0\n";
  File("/proc/mounts", text);
}

// The files the real scripts work on, as the simulated system holds them.
void CSimulatedServer::WriteFiles() {
  File("/etc/fstab", fstab_);
  File("/etc/samba/smb.conf", smb_);
  File("/etc/exports", exports_);
  WriteEtab();
  std::string targets = kDebianTargets;
  for (const Target& t : targets_) {
    targets += "<target " + t.name + ">\n\tbacking-store " + t.store + "\n";
    if (!t.acl.empty() && t.acl != "ALL") targets += "\tinitiator-address " + t.acl + "\n";
    targets += "</target>\n";
  }
  File("/etc/tgt/targets.conf", targets);
  fs::create_directories(Local("/etc/tgt/conf.d"));
  for (const auto& m : mounts_) fs::create_directories(Local(m.second));
}

// The server's export table, as exportfs writes it from /etc/exports.
void CSimulatedServer::WriteEtab() {
  std::string etab;
  std::istringstream lines(exports_);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string path, client;
    if (!(words >> path) || path[0] == '#') continue;
    while (words >> client) {
      size_t open = client.find('(');
      etab += path + "\t" + client.substr(0, open) + "(" +
              (open == std::string::npos ? "ro" : client.substr(open + 1));
      if (etab.back() == ')') etab.pop_back();
      etab += ")\n";
    }
  }
  File("/var/lib/nfs/etab", etab);
}

// What the real scripts changed: the mount table, the exports and the
// targets, as the kernel and the daemons would now see them.
void CSimulatedServer::ReadFiles() {
  mounts_.clear();
  std::istringstream table(ReadText(Local("/proc/mounts")));
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string device, point;
    if (words >> device >> point && point != "/") mounts_.push_back({device, point});
  }
  exports_.clear();
  std::istringstream exports(ReadText(Local("/etc/exports")));
  for (std::string line; std::getline(exports, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (line[line.find_first_not_of(" \t")] == '#') continue;
    exports_ += line + "\n";
  }
  targets_.clear();
  std::istringstream targets(ReadText(Local("/etc/tgt/targets.conf")));
  for (std::string line; std::getline(targets, line);) {
    std::istringstream words(line);
    std::string word, value;
    words >> word;
    std::getline(words >> std::ws, value);
    if (word == "<target") {
      if (!value.empty() && value.back() == '>') value.pop_back();
      targets_.push_back({value, "None", "ALL"});
    } else if (!targets_.empty() && word == "backing-store") {
      targets_.back().store = value;
    } else if (!targets_.empty() && word == "initiator-address") {
      targets_.back().acl = value;
    }
  }
}

CSimulatedServer::SimDisk* CSimulatedServer::DiskOf(const std::string& device, size_t* partition) {
  for (SimDisk& disk : disks_) {
    std::string base = "/dev/" + disk.name;
    if (device.compare(0, base.size(), base) != 0) continue;
    // sdb1 is a partition of sdb, sdba1 is not.
    if (device.find_first_not_of("0123456789", base.size()) != std::string::npos) continue;
    if (partition != nullptr) *partition = std::strtoul(device.c_str() + base.size(), nullptr, 10);
    return &disk;
  }
  return nullptr;
}

// The partition behind a label /mnt/zorv/S.V or a link /dev/disk/by-slot/S-partV.
std::string CSimulatedServer::DeviceOf(const std::string& slotAndVolume) {
  int slot = 0, volume = 0;
  if (std::sscanf(slotAndVolume.c_str(), "%d%*[.part-]%d", &slot, &volume) != 2) return "";
  for (const SimDisk& disk : disks_) {
    if (disk.slot == slot) return "/dev/" + disk.name + std::to_string(volume);
  }
  return "";
}

bool CSimulatedServer::Mounted(const std::string& path) const {
  for (const auto& m : mounts_) {
    if (m.second == path) return true;
  }
  return false;
}

CSimulatedServer::Answer CSimulatedServer::Run(const Argv& argv) {
  // NK_BENCH_TRACE=1 prints each program run with its wall milliseconds.
  static const bool trace = std::getenv("NK_BENCH_TRACE") != nullptr;
  if (trace) {
    const auto start = std::chrono::steady_clock::now();
    Answer answer = RunOnce(argv);
    std::string line;
    for (const std::string& word : argv) line += " " + word;
    std::fprintf(
        stderr, "trace %8.3f ms%s\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        line.substr(0, 160).c_str());
    return answer;
  }
  return RunOnce(argv);
}

CSimulatedServer::Answer CSimulatedServer::RunOnce(const Argv& argv) {
  if (!realScripts_) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Simulate(argv);
  }
  Answer answer;
  if (argv[0].compare(0, 8, "scripts/") == 0) {
    std::string call = argv[0].substr(8);
    for (size_t i = 1; i < argv.size(); ++i) call += " " + argv[i];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      scriptRuns_.push_back(call);
    }
    answer = RunScript(argv);
  } else {
    const Argv real = RealProgram(argv);
    Spawn(real.empty() ? Argv{"/bin/true"} : real);
    std::lock_guard<std::mutex> lock(mutex_);
    if (real.empty()) {
      standInRuns_.push_back(argv);
    } else {
      realRuns_.push_back(real);
    }
    ReadFiles();
    answer = Simulate(argv);
  }
  bool interleave;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interleave = interleave_;
  }
  if (interleave) {
    const auto start = std::chrono::steady_clock::now();
    Spawn({"/bin/true"});
    const double spent =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard<std::mutex> lock(mutex_);
    ++bareCount_;
    bareMilliseconds_ += spent;
  }
  return answer;
}

Argv CSimulatedServer::RealProgram(const Argv& argv) {
  const std::string& name = argv[0];
  auto arg = [&](size_t i) { return i < argv.size() ? argv[i] : std::string(); };
  bool asks =
      name == "findmnt" || name == "lsb_release" || name == "lsblk" ||
      (name == "tgt-admin" && arg(1) == "-s") || (name == "tgtadm" && arg(1) == "--version") ||
      (name == "exportfs" && arg(1) == "-v") || (name == "service" && argv.back() == "status");
  const std::string path = asks ? SystemProgram(name) : std::string();
  if (path.empty()) return Argv();
  Argv real = argv;
  real[0] = path;
  // The simulated disk is not on this machine: lsblk describes the disk of /.
  if (name == "lsblk") {
    real.pop_back();
    if (!rootDisk_.empty()) real.push_back(rootDisk_);
  }
  return real;
}

void CSimulatedServer::Interleave(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  interleave_ = on;
}

void CSimulatedServer::BareSpawns(size_t* count, double* milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  *count = bareCount_;
  *milliseconds = bareMilliseconds_;
}

std::vector<Argv> CSimulatedServer::RealRuns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return realRuns_;
}

std::vector<Argv> CSimulatedServer::StandInRuns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return standInRuns_;
}

size_t CSimulatedServer::ScriptRuns(const std::string& scriptAndArguments) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const std::string& call : scriptRuns_) count += call == scriptAndArguments ? 1 : 0;
  return count;
}

CSimulatedServer::Answer CSimulatedServer::RunScript(const Argv& argv) {
  Argv script = argv;
  script[0] = work_ + "/" + argv[0];
  SpawnResult run = Spawn(script, &scriptEnvironment_);
  Answer answer;
  answer.out = std::move(run.out);
  answer.err = std::move(run.err);
  answer.status = run.started ? run.status : 127 << 8;
  return answer;
}

CSimulatedServer::Answer CSimulatedServer::Simulate(const Argv& argv) {
  Answer a;
  auto fail = [](int code) {
    Answer failed;
    failed.status = code << 8;
    return failed;
  };
  const std::string& program = argv[0];
  auto arg = [&](size_t i) { return i < argv.size() ? argv[i] : std::string(); };
  if (program == "lsblk") {
    SimDisk* disk = DiskOf(argv.back(), nullptr);
    if (disk == nullptr) return fail(32);
    a.out = "disk " + disk->name + " " + std::to_string(disk->bytes) + "    \n";
    size_t count = disk->filesystems.size();
    uint64_t size = count == 0 ? 0 : disk->bytes / count - 4096;
    for (size_t p = 1; p <= count; ++p) {
      std::string label = "/mnt/zorv/" + std::to_string(disk->slot) + "." + std::to_string(p);
      bool fs = disk->filesystems[p - 1];
      a.out += "part " + disk->name + std::to_string(p) + " " + std::to_string(size) + " " +
               (fs ? "55b05614-fc7a " : " ") + (fs ? "ext4 " + label : " ") + " " +
               (Mounted(label) ? label : "") + "\n";
    }
  } else if (program == "blkid") {
    size_t p = 0;
    SimDisk* disk = DiskOf(DeviceOf(arg(4).substr(std::strlen("/dev/disk/by-slot/"))), &p);
    if (disk == nullptr || p == 0 || p > disk->filesystems.size() || !disk->filesystems[p - 1]) {
      return fail(2);
    }
    a.out = "DEVNAME=" + arg(4) + "\nLABEL=/mnt/zorv/" + std::to_string(disk->slot) + "." +
            std::to_string(p) + "\nTYPE=ext4\n";
  } else if (program == "dumpe2fs") {
    // Every simulated filesystem is clean.
    a.out = "Filesystem state:         clean\n";
  } else if (program == "mkfs.ext4") {
    size_t p = 0;
    SimDisk* disk = DiskOf(DeviceOf(arg(4).substr(std::strlen("/dev/disk/by-slot/"))), &p);
    if (disk != nullptr && p >= 1 && p <= disk->filesystems.size()) disk->filesystems[p - 1] = true;
  } else if (program == "parted") {
    SimDisk* disk = DiskOf(arg(2), nullptr);
    if (disk == nullptr) return fail(1);
    if (arg(3) == "mklabel") {
      for (size_t p = 1; p <= disk->filesystems.size(); ++p) {
        fs::remove(
            Local("/dev/disk/by-slot/" + std::to_string(disk->slot) + "-part" + std::to_string(p)));
      }
      disk->filesystems.clear();
    } else if (arg(3) == "mkpart") {
      AddPartition(*disk);
      disk->filesystems.back() = false;
    }
  } else if (program == "scripts/networkstorage_nkfstab.sh") {
    if (arg(1) == "read") a.out = fstab_;
    if (arg(1) == "create") fstabNk_.clear();
    if (arg(1) == "addentry") {
      fstabNk_ +=
          arg(3) + " " + arg(4) + " " + arg(5) + " " + arg(6) + " " + arg(7) + " " + arg(8) + "\n";
    }
    if (arg(1) == "rename" && arg(2) == "/etc/fstab.nk") fstab_ = fstabNk_;
  } else if (program == "scripts/nkmount.sh") {
    const std::string path = arg(argv.size() - 1);
    if (arg(1) == "query") {
      if (!Mounted(path)) return fail(1);
      a.out = path + " /dev/x ext4 rw\n";
    } else if (arg(1) == "mount" && !Mounted(path)) {
      std::istringstream lines(fstab_);
      std::string device, point, source;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        if (words >> device >> point && point == path) source = device;
      }
      if (source.compare(0, 6, "LABEL=") == 0) source = DeviceOf(source.substr(16));
      for (const auto& m : mounts_) {
        if (m.second == source) source = m.first;  // a bind mount
      }
      if (source.empty()) return fail(32);
      mounts_.push_back({source, path});
      WriteMounts();
    } else if (arg(1) == "umount") {
      for (auto it = mounts_.begin(); it != mounts_.end(); ++it) {
        if (it->second == path) {
          mounts_.erase(it);
          break;
        }
      }
      WriteMounts();
    }
  } else if (program == "scripts/nkstat.sh") {
    if (arg(1).compare(0, 5, "/etc/") == 0) return fail(1);
    // As the stat script prints it: a published directory belongs to the
    // module's user, who has full access.
    const std::string ids = std::to_string(ownerUid_) + ":" + std::to_string(ownerGid_);
    a.out = arg(1) + ": directory, owner " + owner_ + ":" + owner_ + " (" + ids +
            "), mode 755, size 4096\n";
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
      std::istringstream lines(exports_);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string path, client;
        words >> path;
        while (words >> client) a.out += path + "      \t" + client + "\n";
      }
    }
    if (realScripts_ && arg(1) == "-ra") WriteEtab();
  } else if (program == "scripts/targetsconfigurator.sh") {
    if (arg(1) == "-r") {
      a.out = "default-driver iscsi\nMaxRecvDataSegmentLength=262144\n";
      for (const Target& t : targets_) {
        a.out += "<target " + t.name + ">\nbacking-store " + t.store + "\n</target>\n";
      }
    }
    if (arg(1) == "-c") targetsNk_.clear();
    if (arg(1) == "-t") targetsNk_.push_back({arg(2), arg(3), arg(4)});
    if (arg(1) == "-m") targets_ = targetsNk_;
  } else if (program == "tgt-admin") {
    if (arg(1) == "-s") {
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
    a.out = "/dev/vdz\n";
  }
  return a;
}

void StandInPrograms(const std::string& directory) {
  std::string bin = directory + "/bin";
  fs::create_directories(bin);
  for (const char* name :
       {"parted", "mkfs.ext4", "mount", "umount", "tgt-admin", "tgtd", "smbd", "exportfs"}) {
    WriteExecutable(bin + "/" + name, "#!/bin/sh\nexit 0\n");
  }
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
}

double ThreadCpuSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Module::Module(CSimulatedServer& server) {
  if (chdir(server.work().c_str()) != 0) std::abort();
  SetPauseHandlerForTests([](std::chrono::milliseconds) {});
  manager.config.SetOwner(server.owner(), server.ownerUid(), server.ownerGid());
  manager.config.SetSerialNumber("ABC123");
  manager.FindOsDisk();
  manager.RefreshStorage(false);
  manager.config.QueryVersions();
}

Module::~Module() {
  SetPauseHandlerForTests(nullptr);
}

void Module::Process(const std::string& text) {
  if (manager.ProcessMessage(text)) manager.RefreshStorage(false);
}

}  // namespace bench
}  // namespace nk
