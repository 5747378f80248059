/*
 * Draws the steps of a model case at random from what the model holds. A caller that wants disk
 * events tries NextLifecycleStep first and turns to NextRequest when it returns false. Either one
 * fills a Step with the request text, the result that request asks for and a description; applying
 * the step and updating the model's volumes and slots is left to the caller. Both draw from the
 * one generator passed in, so adding, dropping or reordering a draw changes every later step of a
 * given seed.
 */
#include "tests/model/model_steps.h"

#include "sysconfig/system_config.h"

namespace nk {
namespace testing {

ExpectedGlobals Expected(const GlobalSettings& settings) {
  ExpectedGlobals expected;
  expected.samba = settings.samba;
  // A name listed twice keeps its last value, since each assignment overwrites the one before.
  for (const auto& p : settings.tgt) expected.tgt[p.first] = p.second;
  return expected;
}

// Goes through a GlobalSettings so that both forms are described by the same code; the tgt entries
// come out in name order, as the map holds them.
std::string Describe(const ExpectedGlobals& globals) {
  GlobalSettings settings;
  settings.samba = globals.samba;
  settings.tgt.assign(globals.tgt.begin(), globals.tgt.end());
  return Describe(settings);
}

// The body goes in unescaped, so callers must pass well-formed elements.
std::string Request(const std::string& body) {
  return "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\">" + body + "</NetworkStorage></Zorv>";
}

// Slot first, then volume: {3, 2} becomes "3.2", the form the mount point names use too.
std::string Name(const VolumeKey& key) {
  return std::to_string(key.first) + "." + std::to_string(key.second);
}

Step NextRequest(Random& random_, const Volumes& expected_, const ExpectedGlobals& globals_,
                 const std::vector<int>& slots) {
  Step step;
  std::vector<VolumeKey> volumes, published;
  std::map<int, std::vector<VolumeKey>> byType;
  for (const auto& v : expected_) {
    volumes.push_back(v.first);
    byType[v.second.type].push_back(v.first);
    if (v.second.type != kModelNone) published.push_back(v.first);
  }
  // Needs a list with at least one entry, so each use is guarded by a check for an empty one.
  auto pick = [&](const std::vector<VolumeKey>& from) { return from[Pick(random_, from.size())]; };
  // One draw chooses the kind: 0-17 Samba, 18-39 NFS, 40-57 iSCSI, 58-71 withdraw, 72-79
  // repartition, 80-92 global settings, 93-99 restart.
  size_t roll = Pick(random_, 100);
  // With no volume to name, the volume branches would pick from an empty list; such a roll becomes
  // a repartition instead.
  if (volumes.empty() && roll < 72) roll = 72;
  if (roll < 72) {
    step.kind = kVolumeStep;
    std::string extra;
    if (roll < 18) {
      step.volume = pick(volumes);
      step.wanted.type = kModelSamba;
      if (Chance(random_, 30))
        extra = Chance(random_, 50) ? " OplocksEnabled=\"0\"" : " OplocksEnabled=\"1\"";
    } else if (roll < 40) {
      // Half of the time a volume already on NFS is taken, if there is one, so that changes of
      // address come up often and not only first publications.
      step.volume = !byType[kModelNfs].empty() && Chance(random_, 50) ? pick(byType[kModelNfs])
                                                                      : pick(volumes);
      step.wanted.type = kModelNfs;
      std::string address;
      size_t clients = 1 + Pick(random_, 3);
      for (size_t c = 0; c < clients; ++c) {
        std::string client = RandomNfsClient(random_);
        step.wanted.clients.insert(client);
        // Clients are joined with or without a blank after the comma, as in "a, b,c"; both
        // spellings ask for the same set of clients.
        address += (c == 0 ? "" : (Chance(random_, 50) ? ", " : ",")) + client;
      }
      extra = " AllowedAddress=\"" + address + "\"";
    } else if (roll < 58) {
      step.volume = !byType[kModelIscsi].empty() && Chance(random_, 50) ? pick(byType[kModelIscsi])
                                                                        : pick(volumes);
      step.wanted.type = kModelIscsi;
      std::string address = RandomInitiator(random_);
      step.wanted.clients.insert(address);
      extra = " AllowedAddress=\"" + address + "\"";
    } else {
      // A withdrawal: step.wanted keeps its defaults and no address is sent. Three in four go to a
      // published volume, if there is one; the others may name a volume with nothing to withdraw.
      step.volume = !published.empty() && Chance(random_, 75) ? pick(published) : pick(volumes);
    }
    step.description = "publish " + Name(step.volume) + " as " + Describe(step.wanted);
    step.message = Request("<Volume ID=\"" + std::to_string(step.volume.second) + "\" Disk=\"" +
                           std::to_string(step.volume.first) + "\" Type=\"" +
                           std::to_string(step.wanted.type) + "\"" + extra + "/>");
  } else if (roll < 80) {
    step.kind = kRepartitionStep;
    // The caller's list must not be empty. It may name slots whose disk has left, where the
    // repartition has to be refused.
    step.slot = slots[Pick(random_, slots.size())];
    step.count = 1 + static_cast<int>(Pick(random_, 4));
    step.description = "repartition disk " + std::to_string(step.slot) + " into " +
                       std::to_string(step.count) + " volumes";
    step.message = Request("<Disk ID=\"" + std::to_string(step.slot) + "\" Volumes=\"" +
                           std::to_string(step.count) + "\"/>");
  } else if (roll < 93) {
    step.kind = kGlobalStep;
    const char* tgt[][2] = {{"MaxRecvDataSegmentLength", "65536"},
                            {"MaxXmitDataSegmentLength", "131072"},
                            {"FirstBurstLength", "65536"},
                            {"Wthreads", "8"}};
    const char* samba[][2] = {{"workgroup", "ARCHIVE"},
                              {"server string", "%h storage"},
                              {"log level", "1"},
                              {"map to guest", "bad user"},
                              {"server role", "standalone server"}};
    std::string body = "<Global>";
    bool tgtChild = Chance(random_, 80), sambaChild = Chance(random_, 80);
    // A Global without either only empties the host's lists: the files
    // stay as they are.
    if (!tgtChild && !sambaChild) step.globals = globals_;
    // One child: about half of the settings, each a Set element.
    auto child = [&](const std::string& element, const auto& settings,
                     std::map<std::string, std::string>& wanted) {
      body += "<" + element + ">";
      for (const auto& s : settings) {
        // Each setting is drawn on its own, so a child may end up with no Set at all; its wanted
        // map is then empty, unlike a Global without children, which keeps the current settings.
        if (!Chance(random_, 50)) continue;
        body += std::string("<Set Name=\"") + s[0] + "\" Value=\"" + s[1] + "\"/>";
        wanted[s[0]] = s[1];
      }
      body += "</" + element + ">";
    };
    // step.globals starts empty and a child fills only its own map, so a request with tgt alone
    // expects no Samba settings afterwards.
    if (tgtChild) child("tgt", tgt, step.globals.tgt);
    if (sambaChild) child("Samba", samba, step.globals.samba);
    // The settings are applied by the refresh that follows a volume
    // request: one for no disk of this server.
    body += "</Global><Volume ID=\"1\" Disk=\"99\" Type=\"0\"/>";
    step.message = Request(body);
    step.description = "global settings " + Describe(step.globals);
  } else {
    step.kind = kRestoreStep;
    step.reload = Chance(random_, 50);
    // A request arriving before the start, when the module has not read
    // networkstorage.xml yet (for no disk of this server).
    if (Chance(random_, 50)) step.early = Request("<Volume ID=\"1\" Disk=\"99\" Type=\"0\"/>");
    // A restart is carried out from step.early; the copy in message is there for the failure
    // report, which prints message.
    step.message = step.early;
    step.description = std::string("restart (") + (step.reload ? "loaded again" : "opened again") +
                       (step.early.empty() ? "" : ", a request before the start") +
                       ") with the defaults restored";
    CSystemConfig defaults;
    // Samba names are lowercased to compare equal to what is read back from the file; tgt names
    // keep their case.
    for (const auto& s : defaults.sambaDefaults) step.globals.samba[Lower(s.first)] = s.second;
    step.globals.tgt.insert(defaults.tgtDefaults.begin(), defaults.tgtDefaults.end());
  }
  return step;
}

namespace {

std::string VolumeRequest(const VolumeKey& key, int type) {
  return Request("<Volume ID=\"" + std::to_string(key.second) + "\" Disk=\"" +
                 std::to_string(key.first) + "\" Type=\"" + std::to_string(type) + "\"/>");
}

// The volumes the model holds of a slot.
int VolumeCount(const Volumes& expected, int slot) {
  int count = 0;
  for (const auto& v : expected) count += v.first.first == slot ? 1 : 0;
  return count;
}

}  // namespace

// Leaves step untouched when the roll is not a lifecycle one, and resets it when no candidate is
// found.
bool NextLifecycleStep(Random& random, SlotModel& slots, const Volumes& expected, Step& step) {
  std::vector<int> occupied, pulled, data;
  for (const auto& h : slots.held) {
    // Slots of the system's disks are left out, so no event ever pulls or replaces one.
    if (!slots.system.count(h.first)) occupied.push_back(h.first);
  }
  for (const auto& l : slots.left) pulled.push_back(l.first);
  data = occupied;
  data.insert(data.end(), pulled.begin(), pulled.end());
  auto pick = [&](const std::vector<int>& from) { return from[Pick(random, from.size())]; };
  const int kSpareSlot = 7;
  // Slot 7 counts as spare only until a disk is put in: once that disk is pulled, the slot is in
  // left and no longer new.
  bool spare = !slots.held.count(kSpareSlot) && !slots.left.count(kSpareSlot);
  size_t roll = Pick(random, 100);
  // 68 of the 100 values leave the step to NextRequest.
  if (roll >= 32) return false;
  step.kind = kDiskStep;
  auto another = [&] { step.disk = RandomForeignDisk(random, slots.foreignDisks); };
  // A roll whose own branch has no candidate falls through to a later one: 10 with no disk pulled
  // fails the put-back test, passes roll < 20 and becomes a hot replacement if some slot is
  // occupied.
  if (roll < 8 && !occupied.empty()) {
    step.event = kPull;
    step.slot = pick(occupied);
    step.description = "disk " + std::to_string(step.slot) + " pulled";
  } else if (roll < 15 && !pulled.empty()) {
    step.event = kReturn;
    step.slot = pick(pulled);
    // For a pulled disk the model records just the serial, so the partitions here may be empty.
    step.disk = slots.left.at(step.slot);
    step.slowUdev = Chance(random, 40);
    step.description = "the disk that left slot " + std::to_string(step.slot) + " put back" +
                       (step.slowUdev ? ", udev slow to describe it" : "");
  } else if (roll < 20 && !data.empty()) {
    step.event = kReplaceHot;
    step.slot = pick(data);
    // Only a slot that still holds a disk can have it swapped before the module sees the slot
    // empty.
    step.quick = slots.held.count(step.slot) && Chance(random, 30);
    another();
    step.description = "another disk (" + std::to_string(step.disk.partitions.size()) +
                       " partitions) put in slot " + std::to_string(step.slot) +
                       (step.quick ? " at once" : "") + " while the module runs";
  } else if (roll < 23 && !data.empty()) {
    step.event = kReplaceCold;
    step.slot = pick(data);
    another();
    step.description = "another disk (" + std::to_string(step.disk.partitions.size()) +
                       " partitions) put in slot " + std::to_string(step.slot) +
                       " while the server is off, then a boot";
  } else if (roll < 25 && spare) {
    step.event = kNewDisk;
    step.slot = kSpareSlot;
    another();
    step.description = "a new disk (" + std::to_string(step.disk.partitions.size()) +
                       " partitions) put in the empty slot " + std::to_string(kSpareSlot);
  } else if (roll < 28 && !slots.system.empty()) {
    std::vector<int> system(slots.system.begin(), slots.system.end());
    step.slot = pick(system);
    // Both requests name a disk the module must not touch, so the test expects them to be refused.
    if (Chance(random, 50)) {
      step.kind = kRepartitionStep;
      step.count = 1 + static_cast<int>(Pick(random, 2));
      step.description = "repartition the system's disk " + std::to_string(step.slot) + " into " +
                         std::to_string(step.count) + " volumes";
      step.message = Request("<Disk ID=\"" + std::to_string(step.slot) + "\" Volumes=\"" +
                             std::to_string(step.count) + "\"/>");
    } else {
      step.kind = kVolumeStep;
      step.volume = {step.slot, 1};
      step.wanted.type = kModelSamba;
      step.description = "publish " + Name(step.volume) + " of the system's disk as Samba";
      step.message = VolumeRequest(step.volume, kModelSamba);
    }
  } else if (!occupied.empty()) {
    step.kind = kVolumeStep;
    int slot = pick(occupied);
    // Volumes are numbered from 1 without gaps, so the count plus one is the first number the disk
    // lacks: with volumes 1 to 3 the request names 4.
    step.volume = {slot, VolumeCount(expected, slot) + 1};
    step.wanted.type = kModelSamba;
    step.description = "publish " + Name(step.volume) + ", a volume the disk lacks, as Samba";
    step.message = VolumeRequest(step.volume, kModelSamba);
  } else {
    // The kind was already set to kDiskStep above, so the step goes back to its defaults before
    // nothing is reported as chosen.
    step = Step();
    return false;
  }
  return true;
}

}  // namespace testing
}  // namespace nk
