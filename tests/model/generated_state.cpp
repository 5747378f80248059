/*
 * Builds random starting states for the model test: two module disks with their volumes, and the
 * fstab, exports, smb.conf and targets texts and mount table that go with them. GenerateServer
 * first decides what each volume publishes, then derives the module's lines from that and mixes
 * them into a random choice of administrator's lines, noting facts about the result such as stale
 * entries and site shares. The choices are drawn from the one Random passed along, so the order of
 * the draws shapes the result. Smaller generators supply single disks, clients and initiators, and
 * NfsClientAccepted gives the expected verdict on a client.
 */
#include "tests/model/generated_state.h"

#include <algorithm>
#include <cstdlib>

#include "tests/support/test_host.h"

namespace nk {
namespace testing {
namespace {

// The forms NK_MODEL_WITHOUT names (comma-separated) are left out, to look
// past a known fault: zorv-lines (administrator's fstab lines under
// /mnt/zorv), includes, repeated (parameters given twice), mixed-case
// (section names), client-forms (NFS clients other than addresses, networks
// and host names), initiators (several per target), site-share (a site share
// on a module volume).
bool Form(const char* name) {
  // Read once, at the first call; a later change of the variable has no effect.
  static const std::set<std::string> without = [] {
    std::set<std::string> names;
    const char* text = std::getenv("NK_MODEL_WITHOUT");
    std::string list = text != nullptr ? text : "";
    size_t start = 0;
    // An empty list passes once and adds nothing. Empty names between commas are skipped, so
    // "includes,,repeated" yields two names. Blanks are not trimmed: a name written after a blank
    // matches no form.
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) names.insert(list.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }();
  return without.count(name) == 0;
}

// Four times 3 TiB plus 8 GiB, 13202729467904 bytes; the ull suffixes keep the arithmetic in 64
// bits.
const uint64_t kDiskBytes = 4ull * 3298534883328ull + (8ull << 30);  // room for 4 volumes

std::string Name(int slot, int volume) {
  return std::to_string(slot) + "." + std::to_string(volume);
}

// Lines joined, with or without a line feed after the last one.
std::string Join(const std::vector<std::string>& lines, bool finalNewline) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    // An empty list gives empty text whatever finalNewline says. If the last of several lines is
    // itself empty and finalNewline is false, the text still ends with the line feed of the line
    // before it.
    if (i + 1 < lines.size() || finalNewline) text += "\n";
  }
  return text;
}

// Inserts each of items at a random place of lines, keeping the items' order.
void Scatter(Random& random, std::vector<std::string>& lines,
             const std::vector<std::string>& items) {
  size_t at = 0;
  for (const std::string& item : items) {
    // Pick gives 0 to size - at, so an item may also go after the last line. at only grows, and
    // ++at steps over the inserted item, so later items land behind earlier ones: among 3 lines,
    // an item put at 2 leaves places 3 and 4 for the next.
    at += Pick(random, lines.size() - at + 1);
    lines.insert(lines.begin() + static_cast<long>(at), item);
    ++at;
  }
}

// Draws once for each item, chosen or not, and keeps the pool's order.
template <typename T>
std::vector<T> Subset(Random& random, const std::vector<T>& pool, int percent) {
  std::vector<T> chosen;
  for (const T& item : pool) {
    if (Chance(random, percent)) chosen.push_back(item);
  }
  return chosen;
}

// Lines and mounts are taken or left together, so no site mount appears without its fstab line.
// Empty mounts stand for lines that are present but not mounted, such as the noauto ones.
struct SiteMount {
  std::vector<std::string> lines;  // fstab lines, in their order
  std::vector<SimMount> mounts;    // what is mounted of them
};

// fstab lines an administrator keeps, in the forms findmnt accepts.
std::vector<SiteMount> SiteFstab() {
  // Lines that depend on each other share one element: /srv/video/archive is not chosen without
  // /srv/video. Mount points in mounts are decoded, so \040 is a blank there. GenerateServer finds
  // the root line by the run of blanks after its "/", so that spacing must stay in step with the
  // search.
  return {
      {{"# /etc/fstab: static file system information.", "#",
        "# <file system> <mount point>   <type>  <options>       <dump>  <pass>"},
       {}},
      {{"UUID=0f3c9a6e-2b1d-4e8f-9a7c-5d6e7f809a1b /               ext4    errors=remount-ro 0 "
        "      1"},
       {}},
      {{"UUID=7d2e41aa-1c55-4a0e-b1f3-0a9d8c7b6e5f none            swap    sw              0     "
        "  0"},
       {}},
      {{"/dev/sr0        /media/cdrom0   udf,iso9660 user,noauto     0       0"}, {}},
      {{"PARTUUID=6c4e21d0-01\t/boot/efi\tvfat\tumask=0077\t0\t1"}, {}},
      {{"LABEL=cam\\040archive /srv/cam\\040archive ext4 defaults,nofail 0 2"},
       {{"/dev/sdv1", "/srv/cam archive", "ext4", "rw,relatime"}}},
      {{"/dev/md0 /srv/video ext4 defaults 0 2",
        "/dev/md1 /srv/video/archive ext4 defaults,nofail 0 2"},
       {{"/dev/md0", "/srv/video", "ext4", "rw,relatime"},
        {"/dev/md1", "/srv/video/archive", "ext4", "rw,relatime"}}},
      {{"tmpfs /var/tmp tmpfs defaults"}, {{"tmpfs", "/var/tmp", "tmpfs", "rw,nosuid,nodev"}}},
      {{"/dev/sdz1 /srv/scratch ext4"}, {}},
      {{"/dev/sdz2 /srv/five ext4 defaults 0"}, {}},
      {{"/dev/sdy1\t/srv/dup\text4\tnoauto\t0\t0", "/dev/sdy2 /srv/dup ext4 noauto 0 0"}, {}},
      {{""}, {}},
      {{"/dev/sdx1 /mnt/zorv/backup\\040disk ext4 defaults,nofail 0 0"},
       {{"/dev/sdx1", "/mnt/zorv/backup disk", "ext4", "rw,relatime"}}},
      {{"LABEL=old\\040cams /mnt/zorv/old ext4"},
       {{"/dev/sdw1", "/mnt/zorv/old", "ext4", "rw,relatime"}}},
  };
}

std::vector<std::string> SiteExports() {
  // One element may span several physical lines, as the /srv/video entry does, so choosing and
  // shuffling elements cannot tear a continued entry apart.
  return {
      "# /etc/exports: the access control list for filesystems which may be exported",
      "#\t\tto NFS clients.  See exports(5).",
      "/srv/homes       10.0.0.0/24(rw,sync,no_subtree_check) *.site.lan(ro,sync,no_subtree_check)",
      "/srv/video \\\n\t192.168.1.0/255.255.255.0(rw,sync,no_subtree_check) \\\n\t@cams(ro,sync,"
      "no_subtree_check)",
      "/srv/ipv6 fe80::/64(rw,sync,no_subtree_check) 2001:db8::7(ro,no_subtree_check)",
      "/srv/public *(ro,sync,no_subtree_check,all_squash)",
      "/srv/pub -ro,sync,no_subtree_check 10.0.0.3 nvr1.site.lan(rw)",
      "/srv/spaced 10.0.0.9 (rw,sync,no_subtree_check)",
      "\"/srv/with space\" 10.1.1.1(rw,sync,no_subtree_check)",
      "",
      "/srv/wild cam?.site.lan(rw,sync,no_subtree_check)",
  };
}

std::string SambaShare(Random& random, int slot, int volume) {
  std::string name = Name(slot, volume);
  std::string indent = Chance(random, 50) ? "\t" : "   ";
  // Chance stands before Form, so the number is drawn even when the form is left out, and the
  // draws after it do not shift.
  bool mixed = Chance(random, 25) && Form("mixed-case");
  std::string text = std::string("[") + (mixed ? "Disk" : "disk") + name + "]\n";
  const char* entries[][2] = {
      {"comment", nullptr},    {"path", nullptr},          {"browsable", "yes"},
      {"read only", "no"},     {"guest ok", "yes"},        {"writable", "yes"},
      {"create mask", "0775"}, {"directory mask", "0775"}, {"valid users", "admin"}};
  for (const auto& entry : entries) {
    // The null entries depend on the volume and are filled in below; a std::string must not be
    // built from a null pointer.
    std::string value = entry[1] != nullptr ? entry[1] : "";
    if (std::string(entry[0]) == "comment") value = "Archive target for disk" + name;
    if (std::string(entry[0]) == "path") value = "/mnt/zorv/" + name;
    text += indent + entry[0] + " = " + value + "\n";
  }
  if (Chance(random, 30)) text += indent + "oplocks = no\n" + indent + "level2 oplocks = no\n";
  // The last line feed goes, since GenerateServer adds one after each section.
  text.pop_back();
  return text;
}

std::string NfsLine(Random& random, int slot, int volume, const std::set<std::string>& clients) {
  // One option list serves all clients of the line: the module's own in 60% of cases, and each of
  // the other two in half of the remaining 40%, that is 20%.
  std::string options = Chance(random, 60) ? kModuleNfsOptions
                                           : (Chance(random, 50) ? "rw,sync,no_subtree_check"
                                                                 : "ro,no_subtree_check");
  // A wrapped entry puts each client on a continuation line of its own. The string then holds
  // several physical lines but is still one export.
  bool wrapped = Chance(random, 30);
  std::string line = "/nfs" + Name(slot, volume);
  for (const std::string& client : clients) {
    line += wrapped ? " \\\n\t" : " ";
    line += client + "(" + options + ")";
  }
  return line;
}

std::string TargetBlock(int slot, int volume, const std::set<std::string>& initiators) {
  // Slot 3 and volume 1 give the name iqn.vozizoduvivod:disk3.vol1.abc123, which begins with the
  // prefix IsModuleTargetName looks for, and the store /dev/disk/by-slot/3-part1. The whole block
  // is one string, so Scatter cannot put another line inside it.
  std::string text = "<target iqn.vozizoduvivod:disk" + std::to_string(slot) + ".vol" +
                     std::to_string(volume) + ".abc123>\n\tbacking-store /dev/disk/by-slot/" +
                     std::to_string(slot) + "-part" + std::to_string(volume) + "\n";
  for (const std::string& initiator : initiators) text += "\tinitiator-address " + initiator + "\n";
  return text + "</target>";
}

}  // namespace

size_t Pick(Random& random, size_t n) {
  // Results run from 0 to n - 1. For n = 0 nothing is drawn and 0 comes back, which is no valid
  // index into an empty list, so callers that index must check first.
  return n == 0 ? 0 : static_cast<size_t>(random() % n);
}

bool Chance(Random& random, int percent) {
  // The remainder runs from 0 to 99, so a percent of 0 never holds and 100 always does. A number
  // is drawn in either case.
  return static_cast<int>(random() % 100) < percent;
}

std::string Describe(const Publication& publication) {
  // Indexed by publication.type, so the order must match the values of the kModel constants. The
  // range test below keeps other values from reading outside the array.
  const char* names[] = {"none", "Samba", "iSCSI", "?", "NFS"};
  std::string text =
      publication.type >= 0 && publication.type <= 4 ? names[publication.type] : "unknown";
  if (!publication.clients.empty()) {
    text += " to";
    for (const std::string& client : publication.clients) text += " " + client;
  }
  return text;
}

// NFS client hosts in every form exportfs accepts, and whether the module
// publishes to them (docs/documents.md): addresses, networks and host names,
// not every host, wildcards or netgroups.
const struct {
  // NfsClientAccepted compares the whole string, so a form must stand here exactly as it is handed
  // out.
  const char* client;
  bool accepted;
} kNfsClientForms[] = {
    {"10.0.0.7", true},              // IPv4 address
    {"10.0.1.0/24", true},           // IPv4 network, prefix length
    {"10.2.0.0/255.255.0.0", true},  // IPv4 network, netmask
    {"fe80::2", true},               // IPv6 address
    {"2001:db8::/64", true},         // IPv6 network
    {"nvr1.site.lan", true},         // host name
    {"*.site.lan", false},           // wildcard
    {"cam?.site.lan", false},        // wildcard
    {"*", false},                    // every host
    {"@cams", false},                // netgroup
    {"nvr2.site.lan", true},         // host name
    {"192.168.7.0/24", true},        // IPv4 network
};

std::string RandomNfsClient(Random& random) {
  if (Chance(random, 35)) return "10.0.3." + std::to_string(1 + Pick(random, 250));
  std::string form =
      kNfsClientForms[Pick(random, sizeof kNfsClientForms / sizeof kNfsClientForms[0])].client;
  // The four characters pick out wildcards, netgroups and, by the colon, the IPv6 forms. Their
  // substitute is not in the table, so NfsClientAccepted accepts it.
  if (!Form("client-forms") && form.find_first_of("*?@:") != std::string::npos) return "10.0.4.1";
  return form;
}

bool NfsClientAccepted(const std::string& client) {
  // The verdict holds for clients that RandomNfsClient made; other text that is not in the table
  // is reported as accepted too.
  for (const auto& form : kNfsClientForms) {
    if (client == form.client) return form.accepted;
  }
  return true;  // the IPv4 addresses 10.0.3.N and 10.0.4.1
}

std::string RandomInitiator(Random& random) {
  return "10.0.5." + std::to_string(1 + Pick(random, 250));
}

std::vector<std::string> GeneratedHostNames() {
  // nvr1 and nvr2 are the host names among the client forms; cam1 and cam2 fit the wildcard
  // cam?.site.lan.
  return {"nvr1.site.lan", "nvr2.site.lan", "cam1.site.lan", "cam2.site.lan"};
}

namespace {

// The serial of a slot's first disk: a SCSI disk's world-wide id or a
// virtio disk's serial.
std::string SlotSerial(int slot) {
  // Slot 3 gives naa.5000c500a7b3c113 and slot 4 gives WD-WCC4E0700004. Adding 10 makes a
  // one-digit slot fill two places, which brings the id to 16 hexadecimal digits.
  return slot % 2 == 1 ? "naa.5000c500a7b3c1" + std::to_string(10 + slot)
                       : "WD-WCC4E0" + std::to_string(700000 + slot);
}

// A system disk of the site: slot 5 holds a filesystem mounted at /srv,
// slot 6 active swap beside a filesystem of its own.
SystemDisk SiteSystemDisk(int slot, const std::string& name, std::vector<std::string>& fstab,
                          GeneratedServer& server) {
  // Besides returning the disk, this adds its line to fstab and its partition to the server's
  // mounts or swaps, so that the three agree. A slot other than 5 takes the swap branch.
  SystemDisk disk;
  disk.slot = slot;
  disk.name = name;
  disk.serial = SlotSerial(slot);
  std::string uuid = "a1b2c3d4-0000-4000-8000-00000000000" + std::to_string(slot);
  SimPartition first;
  first.uuid = uuid;
  if (slot == 5) {
    first.filesystem = true;
    first.label = "srv";
    first.marker = "the site's files";
    disk.use = "/srv";
    fstab.push_back("UUID=" + uuid + " /srv ext4 defaults 0 2");
    server.mounts.push_back({"/dev/" + name + "1", "/srv", "ext4", "rw,relatime"});
  } else {
    first.swap = true;
    first.marker = "swap";
    disk.use = "swap";
    fstab.push_back("UUID=" + uuid + " none swap sw 0 0");
    server.swaps.push_back("/dev/" + name + "1");
    SimPartition second;
    second.filesystem = true;
    second.label = "scratch";
    // Ten zeros and two digits, 16 for slot 6, fill the last group of twelve and keep this id
    // apart from the swap partition's.
    second.uuid = "a1b2c3d4-0000-4000-8000-0000000000" + std::to_string(10 + slot);
    second.marker = "the site's scratch files";
    // The swap goes in first because it was named partition 1 above; the push after the branches
    // then adds the filesystem as partition 2.
    disk.partitions.push_back(first);
    first = second;
  }
  disk.partitions.push_back(first);
  return disk;
}

}  // namespace

SimDisk RandomForeignDisk(Random& random, int& counter) {
  SimDisk disk;
  // The caller keeps the counter. Serials, labels and ids stay distinct between disks as long as
  // the same one is passed on.
  ++counter;
  disk.serial = Chance(random, 50) ? "naa.50014ee2b6f0" + std::to_string(1000 + counter)
                                   : "S3YJNX0K" + std::to_string(500000 + counter);
  disk.bytes = kDiskBytes;
  size_t partitions = Pick(random, 3);  // none: a new disk
  // Pick gives at most 2 partitions, so p stays within the three labels.
  const char* labels[] = {"site-alpha", "site-beta", "site-gamma"};
  for (size_t p = 0; p < partitions; ++p) {
    SimPartition part;
    if (Chance(random, 70)) {
      part.filesystem = true;
      part.label = std::string(labels[p]) + "-" + std::to_string(counter);
      // Twelve digits, with the factor 10 leaving room for p: counter 7 and p 1 give 200000000071.
      part.uuid = "f0e1d2c3-0000-4000-8000-" + std::to_string(200000000000 + counter * 10 + p);
      part.marker = "files of " + disk.serial;
    }
    // A partition without a filesystem is added too, so that the ones after it keep their numbers.
    disk.partitions.push_back(part);
  }
  return disk;
}

namespace {

// Entries under a volume's names from an earlier life of its slot: for a
// volume that is not published now, the export of its directory with its
// bind line (the volume not mounted); for a volume the disk no longer has,
// any of an export, a bind line and a section, in any case.
void StaleEntries(Random& random, const GeneratedDisk& disk, GeneratedServer& server,
                  std::vector<std::string>& own, std::vector<std::string>& exportLines,
                  std::vector<std::string>& shares) {
  // GenerateServer gives a disk at most three partitions, so number 4 is a volume the disk lacks.
  for (int v = 1; v <= 4; ++v) {
    VolumeKey key{disk.slot, v};
    std::string name = Name(disk.slot, v);
    bool exists = static_cast<size_t>(v) <= disk.formatted.size();
    // server.volumes must be filled before this runs, or operator[] would add entries here. Of the
    // existing volumes that publish nothing, 30% get stale entries; of the missing ones, 35%.
    if (exists && (server.volumes[key].type != kModelNone || !Chance(random, 30))) continue;
    if (!exists && !Chance(random, 35)) continue;
    bool exported = exists || Chance(random, 50);
    bool bound = exists || Chance(random, 50);
    // A missing volume without an export gets a section for certain, so each one that comes this
    // far has at least one entry to its name. An existing volume never gets a section.
    bool shared = !exists && (!exported || Chance(random, 40));
    if (exported) {
      exportLines.push_back("/nfs" + name +
                            " 10.0.0.5(rw,sync,no_subtree_check,anonuid=0) *(ro) @cams fe80::1");
    }
    if (bound) {
      own.push_back("/mnt/zorv/" + name + " /nfs" + name + " none bind,nofail" +
                    (Chance(random, 50) ? " 0 0" : ""));
    }
    if (shared) {
      const char* cases[] = {"disk", "Disk", "DISK"};
      shares.push_back(std::string("[") + cases[Pick(random, 3)] + name +
                       "]\n   path = /mnt/zorv/" + name + "\n   read only = no");
    }
    if (!(exported || bound || shared)) continue;
    server.stale.insert(key);
    // The directories are there although nothing is mounted on them.
    server.directories.push_back("/mnt/zorv/" + name);
    if (exported || bound) server.directories.push_back("/nfs" + name);
  }
}

}  // namespace

// lifecycle adds carriage returns, stale entries and system disks. Without it their numbers are
// not drawn, so the same random sequence leads to different servers in the two modes.
GeneratedServer GenerateServer(Random& random, bool lifecycle) {
  GeneratedServer server;
  const char* names[] = {"sdb", "sdc"};
  for (int d = 0; d < 2; ++d) {
    GeneratedDisk disk;
    // The slots are 3 and 4, in the order of server.disks; the lookup by slot - 3 further down
    // relies on both.
    disk.slot = 3 + d;
    disk.name = names[d];
    disk.serial = SlotSerial(disk.slot);
    disk.bytes = kDiskBytes;
    size_t partitions = 1 + Pick(random, 3);
    for (size_t p = 0; p < partitions; ++p) disk.formatted.push_back(Chance(random, 70));
    server.disks.push_back(disk);
  }

  // What each volume carries.
  for (const GeneratedDisk& disk : server.disks) {
    for (size_t p = 1; p <= disk.formatted.size(); ++p) {
      Publication publication;
      // One roll of 0 to 9 settles the type. On a formatted partition 0 to 2 is Samba, 3 and 4
      // NFS, 5 and 6 iSCSI, and 7 to 9 nothing. Without a filesystem 0 to 4 gives nothing as well,
      // and only iSCSI is left.
      size_t roll = Pick(random, 10);
      if (disk.formatted[p - 1] && roll < 3) publication.type = kModelSamba;
      if (disk.formatted[p - 1] && roll >= 3 && roll < 5) publication.type = kModelNfs;
      if (roll >= 5 && roll < 7) publication.type = kModelIscsi;
      // The count is drawn whatever the type, but the loop runs for NFS alone. clients is a set,
      // so equal draws collapse: a volume may have fewer clients than were drawn, but not none.
      size_t clients = 1 + Pick(random, 3);
      for (size_t c = 0; c < clients && publication.type == kModelNfs; ++c)
        publication.clients.insert(RandomNfsClient(random));
      size_t initiators = Chance(random, 35) && Form("initiators") ? 2 : 1;
      for (size_t c = 0; c < initiators && publication.type == kModelIscsi; ++c)
        publication.clients.insert(RandomInitiator(random));
      // Volumes that publish nothing get an entry too, which StaleEntries relies on.
      server.volumes[{disk.slot, static_cast<int>(p)}] = publication;
    }
  }

  // The mount table: the root filesystem, the kernel's own, and every mount
  // below.
  server.mounts = {{"/dev/vdz", "/", "ext4", "rw,relatime,errors=remount-ro"},
                   {"proc", "/proc", "proc", "rw,nosuid,nodev,noexec,relatime"},
                   {"sysfs", "/sys", "sysfs", "rw,nosuid,nodev,noexec,relatime"}};

  // fstab: a choice of the administrator's lines, the module's lines among
  // them.
  std::vector<std::string> fstab;
  for (const SiteMount& site : SiteFstab()) {
    if (!Chance(random, 65)) continue;
    if (!Form("zorv-lines") && site.lines[0].find("/mnt/zorv/") != std::string::npos) continue;
    fstab.insert(fstab.end(), site.lines.begin(), site.lines.end());
    server.mounts.insert(server.mounts.end(), site.mounts.begin(), site.mounts.end());
  }
  std::vector<std::string> own;
  std::vector<std::string> exportLines;
  std::vector<std::string> shares;
  std::vector<std::string> blocks;
  // Directories of Samba and NFS volumes.
  std::vector<std::pair<std::string, VolumeKey>> published;
  // The map runs in order of slot and volume, and a volume's mount line enters own before its bind
  // line. Scatter keeps that order in fstab, so the bind finds its source mounted.
  for (const auto& volume : server.volumes) {
    int slot = volume.first.first, v = volume.first.second;
    std::string path = "/mnt/zorv/" + Name(slot, v);
    std::string device = "/dev/" + server.disks[slot - 3].name + std::to_string(v);
    const Publication& publication = volume.second;
    if (publication.type == kModelSamba || publication.type == kModelNfs) {
      // A quarter of the Samba and NFS volumes have lines that end in a carriage return before the
      // line feed. server.crlf remembers the volume, and its bind line below gets the same ending.
      bool crlf = lifecycle && Chance(random, 25);
      if (crlf) server.crlf.insert(volume.first);
      own.push_back("LABEL=" + path + " " + path + " ext4 relatime,errors=remount-ro,nofail 0 0" +
                    (crlf ? "\r" : ""));
      server.mounts.push_back({device, path, "ext4", "rw,relatime"});
    }
    if (publication.type == kModelNfs) {
      own.push_back(path + " /nfs" + Name(slot, v) + " none bind,nofail 0 0" +
                    (server.crlf.count(volume.first) ? "\r" : ""));
      // The mount table shows a bind mount with the volume's device and type, not with the source
      // directory its fstab line names.
      server.mounts.push_back({device, "/nfs" + Name(slot, v), "ext4", "rw,relatime"});
      exportLines.push_back(NfsLine(random, slot, v, publication.clients));
      // Either directory leads to the same files; the [cams] share below may point at the one
      // chosen here.
      published.push_back({Chance(random, 50) ? path : "/nfs" + Name(slot, v), volume.first});
    }
    if (publication.type == kModelSamba) {
      shares.push_back(SambaShare(random, slot, v));
      published.push_back({path, volume.first});
    }
    if (publication.type == kModelIscsi)
      blocks.push_back(TargetBlock(slot, v, publication.clients));
  }
  if (lifecycle) {
    for (const GeneratedDisk& disk : server.disks) {
      StaleEntries(random, disk, server, own, exportLines, shares);
    }
    const char* systemNames[] = {"sdd", "sde"};
    size_t next = 0;
    for (int slot : {5, 6}) {
      if (!Chance(random, 50)) continue;
      std::vector<std::string> lines;
      // Names go to the disks actually present: slot 6 becomes sdd when slot 5 is left out, and
      // sde otherwise.
      server.systemDisks.push_back(SiteSystemDisk(slot, systemNames[next++], lines, server));
      if (slot == 6) {
        // Swap has no mount point that others depend on, so its line may stand anywhere.
        Scatter(random, fstab, lines);
        continue;
      }
      // /srv before the mount points below it, after the root.
      auto at = fstab.begin();
      for (auto it = fstab.begin(); it != fstab.end(); ++it) {
        // The match rests on the column spacing of the root line in SiteFstab. If that line was
        // not chosen, at stays at the beginning and the /srv line goes first.
        if (it->find(" /               ") != std::string::npos) at = std::next(it);
      }
      fstab.insert(at, lines.begin(), lines.end());
    }
  }
  Scatter(random, fstab, own);
  server.fstab = Join(fstab, !Chance(random, 30));

  std::vector<std::string> exports = Subset(random, SiteExports(), 60);
  // The first two chosen elements keep their place, which leaves the heading comments on top when
  // both were chosen. The bound covers a short list: with one element the range starts at the end
  // and is empty.
  std::shuffle(exports.begin() + std::min<long>(2, static_cast<long>(exports.size())),
               exports.end(), random);
  Scatter(random, exports, exportLines);
  server.exports = Join(exports, !Chance(random, 30));

  // smb.conf: Debian's own, as an administrator may have changed it.
  std::string smb = ReadFile(CaptureDirectory() + "/smb.conf.debian-default");
  std::string global = Chance(random, 50) && Form("mixed-case") ? "[Global]" : "[global]";
  std::string additions;
  if (Chance(random, 40) && Form("includes")) {
    additions += "   include = /etc/samba/site-a.conf\n   include = /etc/samba/site-%m.conf\n";
  }
  if (Chance(random, 30) && Form("repeated")) additions += "   log level = 1\n   log level = 2\n";
  // 9 is the length of "[global]\n". The additions go directly below the header and so fall into
  // that section. If the header is not found, neither the name nor the additions take effect.
  size_t at = smb.find("[global]\n");
  if (at != std::string::npos) smb.replace(at, 9, global + "\n" + additions);
  std::vector<std::string> site = {
      "[Public]\n   comment = Public \\\n      files\n   path = /srv/public\n   read only = yes\n"
      "   guest ok = yes",
      std::string("[video]\n# the recorder's export\n   path = /srv/video\n   read only = no\n") +
          (Chance(random, 50) && Form("repeated")
               ? "   valid users = admin\n   valid users = admin, operator"
               : "   valid users = admin, operator"),
  };
  // A site share on a volume the module publishes (beside its own share, or
  // on an exported volume or its export directory).
  VolumeKey cams;
  // The directory belongs to a volume published now, not to a stale one. cams keeps the volume
  // until it is known whether the section stays.
  if (!published.empty() && Chance(random, 50) && Form("site-share")) {
    const auto& chosen = published[Pick(random, published.size())];
    site.push_back("[cams]\n   path = " + chosen.first + "\n   read only = yes");
    cams = chosen.second;
  }
  std::vector<std::string> sections = Subset(random, site, 70);
  for (const std::string& section : sections) {
    // Subset may have dropped [cams], so the volume is recorded only when its section is still
    // there.
    if (section.compare(0, 6, "[cams]") == 0) server.siteShared.insert(cams);
  }
  // The module's shares join after the choice, so none of them is left out; the shuffle then mixes
  // them with the site's.
  sections.insert(sections.end(), shares.begin(), shares.end());
  std::shuffle(sections.begin(), sections.end(), random);
  bool finalNewline = !Chance(random, 30);
  // Ensures a final line feed, so that the pop_back below has one to remove even when no section
  // was added.
  if (smb.back() != '\n') smb += "\n";
  for (const std::string& section : sections) smb += "\n" + section + "\n";
  if (!finalNewline) smb.pop_back();
  server.smbConf = smb;

  // The targets configuration: Debian's, the site's and the module's targets.
  std::vector<std::string> targets = {
      "# Empty targets configuration file -- please see the package",
      "# documentation directory for an example.", "#",
      "# You can drop individual config snippets into /etc/tgt/conf.d",
      "include /etc/tgt/conf.d/*.conf"};
  if (Chance(random, 70)) targets.push_back("default-driver iscsi");
  // A global key=value line, which ReadTargets counts as the module's; the default-driver line
  // above stays the administrator's.
  if (Chance(random, 50)) targets.push_back("MaxRecvDataSegmentLength=262144");
  if (Chance(random, 60)) {
    // The tag stands inside a comment and must not be read as the start of a block.
    targets.push_back("# old box: <target iqn.2001-04.com.example:old.box> moved to nas2");
  }
  if (Chance(random, 70)) {
    targets.push_back(
        "<target iqn.2001-04.com.example:site.backup>\n\tbacking-store /dev/vg0/backup\n"
        "\tinitiator-address 10.0.0.21\n\tinitiator-address 10.0.0.22\n</target>");
  }
  // Blocks keep their slot and volume order but may land anywhere, even before the include line.
  Scatter(random, targets, blocks);
  server.targets = Join(targets, !Chance(random, 30));
  return server;
}

}  // namespace testing
}  // namespace nk
