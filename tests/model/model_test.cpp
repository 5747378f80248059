// The generated-state test: a server in a state generated from a seed (disks,
// mounts, and fstab, smb.conf, exports and targets.conf in the forms their
// tools accept), then a random sequence of host requests: repartition,
// publish as Samba, NFS or iSCSI, change of address, withdraw, global
// settings, restore of the defaults. After every step:
//   [foreign]   every line the module does not own is still there, unchanged
//               and in its order;
//   [volume]    each volume's lines make exactly one whole publication (or
//               none), with the kernel and the daemon in step, on the
//               volume's own partition;
//   [system]    no LUN is mounted, no share points at an unmounted volume,
//               the export table and the daemon match their files;
//   [expected]  what the files grant is what the requests asked for (a
//               request reported as done), or what it was (other volumes);
//   [outcome]   a volume request or repartition is carried out (status 0),
//               unless the documented rules refuse it (kRefusals: an NFS
//               client that is no address, network or host name; a volume a
//               site share uses; a disk that left its slot or that the system
//               uses; a volume the disk lacks); a refused request changes
//               nothing;
//   [validator] findmnt, testparm, tgt-admin and exportfs accept the files;
//   [status]    the full status document and the per-operation statuses
//               report what the files grant; a disk that left its slot is
//               listed without device or publication, the system's disks are
//               not listed.
// The lifecycle test's servers also hold slot disks the system uses (/srv
// mounted, active swap), entries under the module's names from an earlier
// life of a slot (an export with its bind line, sections in any case,
// targets of another server) and CRLF fstab lines; between the requests their
// disks are pulled, put back (the kernel giving whatever name is free, udev
// sometimes slow to describe the disk), replaced while the module runs or
// while the server is off, and new disks put in an empty slot. It checks,
// besides the above:
//   [write]     every program that wrote to a disk (parted, mkfs.ext4,
//               wipefs, e2fsck, a LUN tgtd opened) reached the disk of the
//               request's slot through what its link led to at that moment;
//               steps without a request wrote nothing but the LUNs and
//               volumes of a disk that came back;
//   [live]      every grant the live services hold under the name of a
//               volume (the kernel's exports, tgtd's targets, sections),
//               served from a disk in the server or the root filesystem, is
//               what the status reports; nothing of a disk that left is
//               served from live storage;
//   [names]     after a withdrawal, a repartition or another disk put in the
//               slot nothing of the names of the volume (the disk's volumes)
//               is left in any file, the mount table, the export table or
//               tgtd;
//   [system-disk] the system's disks are never written to, keep their
//               partitions, /srv and the swap;
//   [final]     every volume and disk reported in progress got a final
//               status.
// Findings of faults known to be open (open_faults.h) are counted and
// printed, not failed, while NK_MODEL_OPEN_FAULTS lists them.
//
//   NK_MODEL_SEED=S NK_MODEL_CASES=N NK_MODEL_STEPS=K out/x86_64/tests/model/nk_model_test
// runs cases S, S+1, ... S+N-1 of K steps each (--gtest_filter=ModelLifecycle.*
// or ModelGeneratedState.* for one of the two); a failure names the case's
// seed and step, and the line it prints runs it again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "host/host_interface.h"
#include "sysconfig/system_config.h"
#include "tests/model/lifecycle_checks.h"
#include "tests/model/model_checks.h"
#include "tests/model/model_server.h"
#include "tests/model/model_steps.h"
#include "tests/model/open_faults.h"
#include "tests/model/validators.h"

namespace nk {
namespace testing {
namespace {

unsigned long Setting(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// What the refusal rules look at: the publications the model holds, the
// volumes a site share uses and the slots.
struct RefusalContext {
  const Volumes& volumes;
  const std::set<VolumeKey>& shared;
  const std::set<VolumeKey>& pointed;  // a site share points into the mount point
  const SlotModel& slots;
};

// The steps the module must refuse (docs/documents.md, docs/status-codes.md),
// from the request and what the model holds. It must carry out every other
// step.
const struct {
  const char* reason;
  bool (*applies)(const Step& step, const RefusalContext& c);
} kRefusals[] = {
    {"an NFS client in a form the module does not publish to (status -19)",
     [](const Step& step, const RefusalContext&) {
       bool refused = false;
       for (const std::string& client : step.wanted.clients)
         refused = refused || !NfsClientAccepted(client);
       return step.kind == kVolumeStep && step.wanted.type == kModelNfs && refused;
     }},
    {"a site share uses the volume, so its publication cannot be withdrawn (status -17 or -20)",
     [](const Step& step, const RefusalContext& c) {
       return step.kind == kVolumeStep && c.shared.count(step.volume) != 0 &&
              c.volumes.count(step.volume) != 0 &&
              c.volumes.at(step.volume).type != step.wanted.type;
     }},
    {"a site share points at the volume, so it is not served as a LUN (status -13)",
     [](const Step& step, const RefusalContext& c) {
       return step.kind == kVolumeStep && step.wanted.type == kModelIscsi &&
              c.pointed.count(step.volume) != 0;
     }},
    {"a site share uses a volume of the disk, whose publication cannot be withdrawn",
     [](const Step& step, const RefusalContext& c) {
       bool used = false;
       for (const VolumeKey& volume : c.shared) used = used || volume.first == step.slot;
       return step.kind == kRepartitionStep && used;
     }},
    {"the volume's disk has left its slot (status -10, -13, -19, -17, -14 or -20)",
     [](const Step& step, const RefusalContext& c) {
       if (step.kind != kVolumeStep || !c.slots.left.count(step.volume.first)) return false;
       auto current = c.volumes.find(step.volume);
       int type = current == c.volumes.end() ? kModelNone : current->second.type;
       return step.wanted.type != kModelNone || type != kModelNone;
     }},
    {"a repartition of a disk that has left its slot (status -5)",
     [](const Step& step, const RefusalContext& c) {
       return step.kind == kRepartitionStep && c.slots.left.count(step.slot) != 0;
     }},
    {"a disk the system uses is never listed: requests for it fail",
     [](const Step& step, const RefusalContext& c) {
       int slot = step.kind == kVolumeStep ? step.volume.first : step.slot;
       return (step.kind == kVolumeStep || step.kind == kRepartitionStep) &&
              c.slots.system.count(slot) != 0;
     }},
    {"the disk has no such volume (status -10)",
     [](const Step& step, const RefusalContext& c) {
       return step.kind == kVolumeStep && !c.volumes.count(step.volume) &&
              !c.slots.left.count(step.volume.first) && !c.slots.system.count(step.volume.first);
     }},
};

// Steps carried out and refused, and the findings open faults covered, over
// the cases.
struct Outcomes {
  unsigned long volumesDone = 0, volumesRefused = 0, disksDone = 0, disksRefused = 0;
  unsigned long diskEvents = 0;
  std::map<int, unsigned long> excused;  // open fault: findings
};

// The volumes site shares point at as the system stands (pointed: a section
// of the site's points into the volume's mount point or export directory
// while a disk stands in the slot), and those they use (used: the volume's
// own partition is mounted there; a share on the mount point of a disk that
// was replaced uses nothing of the new one).
void SiteShares(const SystemView& view, std::set<VolumeKey>& used, std::set<VolumeKey>& pointed) {
  static const std::regex onVolume(R"(^(/mnt/zorv/|/nfs)(\d+)\.(\d+)(/.*)?$)");
  used.clear();
  pointed.clear();
  for (const SmbSection& section : view.smb.sections) {
    std::smatch match;
    std::string path = section.Value("path");
    if (Lower(section.name) == "global" || IsModuleShareName(section.name) ||
        !std::regex_match(path, match, onVolume))
      continue;
    VolumeKey key{std::stoi(match[2]), std::stoi(match[3])};
    const SimDisk* disk = view.InSlot(key.first);
    if (disk != nullptr) pointed.insert(key);
    std::string point = std::string(match[1]) + match[2].str() + "." + match[3].str();
    for (const SimMount& m : view.mounts) {
      if (disk != nullptr && m.path == point && m.serial == disk->serial &&
          m.attachment == disk->attachment && m.partition == static_cast<size_t>(key.second))
        used.insert(key);
    }
  }
}

// A "[tag] text" line as a finding.
Finding Tagged(const std::string& line) {
  size_t close = line.find("] ");
  if (line.empty() || line[0] != '[' || close == std::string::npos) return Found("[?]", line);
  return Found(line.substr(0, close + 1), line.substr(close + 2));
}

class CModelCase {
 public:
  CModelCase(unsigned long seed, unsigned long steps, bool lifecycle, Outcomes& outcomes)
      : seed_(seed), steps_(steps), lifecycle_(lifecycle), random_(seed), outcomes_(outcomes) {}

  // Returns the number of steps checked.
  unsigned long Run() {
    GeneratedServer state = GenerateServer(random_, lifecycle_);
    CModelServer server(state);
    server_ = &server;
    SystemView view = View();
    history_.stale = state.stale;
    untouched_ = state.stale;
    history_.crlf = state.crlf;
    std::vector<std::string> generated;
    for (const std::string& fault : Validate(view)) generated.push_back(fault);
    for (const std::string& fault : SystemFaults(view)) {
      // A section of an earlier life points at a volume that is not mounted.
      Finding f = Found("[system]", fault);
      if (!history_.stale.count({f.slot, f.volume})) generated.push_back("[system] " + fault);
    }
    if (!generated.empty()) {
      ADD_FAILURE() << "the generated state of seed " << seed_
                    << " is wrong (a fault of the generator or the simulation):\n"
                    << Lines(generated) << Files(view);
      return 0;
    }
    foreign_ = Foreign(view);
    expected_ = state.volumes;
    // An export of an earlier life grants what it grants.
    for (const VolumeKey& key : state.stale) {
      if (expected_.count(key)) expected_[key] = GrantedTo(view, key.first, key.second).publication;
    }
    siteShared_ = sitePointed_ = state.siteShared;
    globals_ = Expected(GlobalsOf(view));
    for (const GeneratedDisk& disk : state.disks) slots_.held[disk.slot] = disk.serial;
    for (const SystemDisk& disk : state.systemDisks) {
      slots_.held[disk.slot] = disk.serial;
      slots_.system.insert(disk.slot);
      history_.system.insert(disk.slot);
      rules_.systemSerials.insert(disk.serial);
    }
    systemDisks_ = state.systemDisks;
    server.bridge().WithSystem([](CSimulatedSystem& system) { return system.TakeWrites().size(); });
    if (!server.Start()) return 0;
    Step start;
    start.kind = kRestoreStep;
    start.description = "start-up";
    start.globals = globals_;
    if (!Check(start, 0, nullptr) && std::getenv("NK_MODEL_KEEP_GOING") == nullptr) return 0;
    for (unsigned long i = 1; i <= steps_; ++i) {
      Step step;
      if (!lifecycle_ || !NextLifecycleStep(random_, slots_, expected_, step))
        step = NextRequest(random_, expected_, globals_, RepartitionSlots());
      const char* refusal = nullptr;  // why the module must refuse the step
      RefusalContext context{expected_, siteShared_, sitePointed_, slots_};
      for (const auto& rule : kRefusals) {
        if (refusal == nullptr && rule.applies(step, context)) refusal = rule.reason;
      }
      history_.leftAtStep.clear();
      for (const auto& l : slots_.left) history_.leftAtStep.insert(l.first);
      history_.repartitionSlot = step.kind == kRepartitionStep ? step.slot : 0;
      history_.missingVolume = step.kind == kVolumeStep && !expected_.count(step.volume);
      if (std::getenv("NK_MODEL_SHOW_STEPS") != nullptr)
        std::cout << "seed " << seed_ << " step " << i << ": " << step.description << std::endl;
      server.host().ClearRecords();
      if (!Apply(step)) {
        ADD_FAILURE() << Rerun(i) << ": step " << i << " (" << step.description
                      << "): the module did not carry the step out\nrequest: " << step.message
                      << "\n"
                      << Logs();
        return i;
      }
      // NK_MODEL_KEEP_GOING=1 goes on after a failing step (from the state
      // the files hold), to see what else fails.
      if (!Check(step, i, refusal) && std::getenv("NK_MODEL_KEEP_GOING") == nullptr) return i;
    }
    return steps_;
  }

 private:
  std::string Rerun(unsigned long step) const {
    return "NK_MODEL_SEED=" + std::to_string(seed_) +
           " NK_MODEL_CASES=1 NK_MODEL_STEPS=" + std::to_string(step) +
           " nk_model_test --gtest_filter=" +
           (lifecycle_ ? "ModelLifecycle.*" : "ModelGeneratedState.*");
  }

  std::vector<int> RepartitionSlots() const {
    if (!lifecycle_) return {3, 4};
    std::vector<int> slots;
    for (const auto& h : slots_.held) {
      if (!slots_.system.count(h.first)) slots.push_back(h.first);
    }
    for (const auto& l : slots_.left) slots.push_back(l.first);
    return slots;
  }

  bool Apply(Step& step) {
    bool reload = (step.kind == kRestoreStep && step.reload) || step.event == kReplaceCold;
    for (const auto& l : slots_.left) {
      if (reload) slots_.forgotten.insert(l.first);
    }
    if (step.kind == kRestoreStep) return server_->Start(step.reload, RestoreFile(), step.early);
    if (step.kind != kDiskStep) return server_->Send(step.message);
    ++outcomes_.diskEvents;
    const int slot = step.slot;
    const SimDisk disk = step.disk;
    const bool held = slots_.held.count(slot) != 0;
    auto insert = [slot, disk](CSimulatedSystem& system) {
      system.ShelveDisk(disk);
      system.InsertDisk(slot, disk.serial, false);
    };
    auto pull = [slot](CSimulatedSystem& system) { system.PullDisk(slot); };
    switch (step.event) {
      case kPull:
        return server_->HotChange(pull);
      case kReturn:
        return server_->HotChange(
            [&](CSimulatedSystem& system) { system.InsertDisk(slot, disk.serial, step.slowUdev); });
      case kReplaceHot:
        if (held && step.quick) {
          return server_->HotChange([&](CSimulatedSystem& system) {
            pull(system);
            insert(system);
          });
        }
        return (!held || server_->HotChange(pull)) && server_->HotChange(insert);
      case kReplaceCold: {
        std::vector<SimWrite> bootWrites;
        std::string failures;
        bool started = server_->ColdChange(
            [&](CSimulatedSystem& system) {
              if (held) pull(system);
              insert(system);
            },
            bootWrites, failures);
        bootFailures_ = failures;
        return started;
      }
      case kNewDisk:
        return server_->HotChange(insert);
      case kNoEvent:
        break;
    }
    return false;
  }

  // The model after a disk step: which disk each slot holds, and nothing
  // published of a disk put in a slot.
  void FollowDisks(const Step& step, const SystemView& view) {
    const int slot = step.slot;
    if (step.event != kPull) {
      // A disk put in under the kernel name a disk that left another slot
      // had (the dead mounts of that one still name it).
      const SimDisk* disk = view.InSlot(slot);
      for (const auto& l : slots_.left) {
        if (disk != nullptr && l.first != slot && slots_.names[l.first] == disk->name)
          history_.reusedName.insert(slot);
      }
      if (slots_.forgotten.count(slot)) history_.backAfterRestart.insert(slot);
      if (step.event == kReturn && disk != nullptr && slots_.names[slot] == disk->name)
        history_.sameNameBack.insert(slot);
      slots_.forgotten.erase(slot);
    }
    auto fresh = [&] {
      // What remains of the former disk's names is of an earlier life now.
      for (int v = 1; v <= 8; ++v) {
        if (RemainingNames(view, slot, v).empty()) continue;
        history_.stale.insert({slot, v});
        untouched_.insert({slot, v});
      }
      for (auto it = expected_.begin(); it != expected_.end();) {
        it = it->first.first == slot ? expected_.erase(it) : std::next(it);
      }
      for (size_t p = 1; p <= step.disk.partitions.size(); ++p)
        expected_[{slot, static_cast<int>(p)}] = Publication();
      slots_.left.erase(slot);
      slots_.held[slot] = step.disk.serial;
    };
    switch (step.event) {
      case kPull: {
        SimDisk gone;
        gone.serial = slots_.held[slot];
        slots_.left[slot] = gone;
        slots_.held.erase(slot);
        break;
      }
      case kReturn:
        slots_.left.erase(slot);
        slots_.held[slot] = step.disk.serial;
        if (step.slowUdev) history_.slowReturn.insert(slot);
        break;
      case kReplaceHot:
        fresh();
        slots_.replaced.insert(slot);
        history_.replacedHot.insert(slot);
        break;
      case kReplaceCold:
        fresh();
        slots_.replaced.insert(slot);
        history_.replacedCold.insert(slot);
        break;
      case kNewDisk:
        fresh();
        break;
      case kNoEvent:
        break;
    }
  }

  SystemView View() { return server_->View(); }

  std::vector<std::string> Validate(const SystemView& view) {
    std::vector<std::string> faults;
    auto note = [&](const char* what, const Verdict& verdict) {
      if (!verdict.accepted)
        faults.push_back(std::string("[validator] ") + what + ": " + verdict.message);
    };
    note("findmnt --verify rejects fstab", CheckFstab(server_->Local("/etc/fstab")));
    note("testparm rejects smb.conf", CheckSmbConf(server_->Local("/etc/samba/smb.conf")));
    note("tgt-admin rejects targets.conf", CheckTargets(server_->Local("/etc/tgt/targets.conf")));
    Verdict exports = CheckExports(server_->Local("/etc/exports"), GeneratedHostNames());
    note("exportfs rejects exports", exports);
    if (exports.ran && exports.accepted) {
      // The simulated kernel must read the file as exportfs does.
      std::set<std::pair<std::string, std::string>> real, simulated;
      std::istringstream lines(exports.listing);
      std::string pending;
      for (std::string line; std::getline(lines, line);) {
        std::string path, entry;
        if (line.compare(0, 2, "\t\t") == 0) {
          path = pending;
          entry = line.substr(2);
        } else if (line.find('\t') != std::string::npos) {
          path = line.substr(0, line.rfind('\t'));
          path = path.substr(0, path.find_last_not_of(' ') + 1);
          entry = line.substr(line.rfind('\t') + 1);
        } else {
          pending = line;
          continue;
        }
        if (path.empty() || path[0] != '/' || entry.find('(') == std::string::npos) continue;
        std::string host = entry.substr(0, entry.find('('));
        real.insert({path, host == "<world>" ? "*" : host});
      }
      for (const SimExport& e : view.kernel) simulated.insert({e.path, e.host});
      if (real != simulated) {
        std::string text;
        for (const auto& e : real) text += " " + e.first + ":" + e.second;
        text += " / simulated:";
        for (const auto& e : simulated) text += " " + e.first + ":" + e.second;
        faults.push_back("[simulation] the simulated export table differs from exportfs's:" + text);
      }
    }
    return faults;
  }

  std::string RestoreFile() const {
    return "<?xml version=\"1.0\"?>\n<Zorv Delta=\"0\">\n    <NetworkStorage ID=\"4456448\" "
           "RestoreDefault=\"1\" UpdateGlobal=\"0\"/>\n</Zorv>\n";
  }

  std::set<int> LeftSlots() const {
    std::set<int> left;
    for (const auto& l : slots_.left) left.insert(l.first);
    return left;
  }

  // What remains of names that must be gone.
  static void Remaining(std::vector<Finding>& faults, const SystemView& view, int slot, int volume,
                        const std::string& after) {
    for (const std::string& entry : RemainingNames(view, slot, volume))
      faults.push_back({"[names]", slot, volume, entry + " remains after " + after});
  }

  bool Check(const Step& step, unsigned long index, const char* refusal) {
    SystemView view = View();
    if (step.kind == kDiskStep) FollowDisks(step, view);
    // A request on a volume (a repartition: on its disk) must leave nothing
    // stale of its names from now on; one the module refuses touches nothing.
    for (auto it = untouched_.begin(); it != untouched_.end();) {
      bool asked = ((step.kind == kVolumeStep && step.volume == *it) ||
                    (step.kind == kRepartitionStep && step.slot == it->first)) &&
                   refusal == nullptr;
      it = asked ? untouched_.erase(it) : std::next(it);
    }
    for (const SimDisk& disk : view.disks) slots_.names[disk.slot] = disk.name;
    std::vector<SimWrite> writes =
        server_->bridge().WithSystem([](CSimulatedSystem& system) { return system.TakeWrites(); });
    const std::set<int> left = LeftSlots();
    std::vector<Finding> faults;
    for (const std::string& f : CompareForeign(foreign_, Foreign(view)))
      faults.push_back(Found("[foreign]", f));
    for (const std::string& f : Validate(view)) faults.push_back(Tagged(f));
    for (const std::string& f : SystemFaults(view)) {
      // A site share on a volume of a disk that was replaced points at an
      // empty mount point once the former disk's mount is gone: nothing the
      // module may remove.
      Finding finding = Found("[system]", f);
      bool site = f.compare(0, 15, "dangling share:") == 0 &&
                  !IsModuleShareName(f.substr(17, f.find(']') - 17));
      if (!(site && slots_.replaced.count(finding.slot))) faults.push_back(finding);
    }
    if (!bootFailures_.empty()) faults.push_back(Found("[boot]", bootFailures_));
    bootFailures_.clear();

    std::map<VolumeKey, Granted> granted;
    for (const SimDisk& disk : view.disks) {
      if (slots_.system.count(disk.slot)) continue;
      for (size_t p = 1; p <= disk.partitions.size(); ++p) {
        VolumeKey key{disk.slot, static_cast<int>(p)};
        granted[key] = GrantedTo(view, key.first, key.second);
        for (const std::string& f : granted[key].faults)
          faults.push_back({"[volume]", key.first, key.second, Name(key) + ": " + f});
      }
    }

    std::vector<std::string> documents;
    for (const Document& d : server_->host().Documents(NK_KIND_OPERATION_STATUS))
      documents.push_back(d.text);
    OperationStatus status = ReadOperationStatus(documents);
    for (const Finding& f : CheckFinalStatus(status)) faults.push_back(f);
    std::set<VolumeKey> settled;  // volumes whose expectation this step sets
    if (step.kind == kVolumeStep) {
      auto reported = status.volumes.find(step.volume);
      auto current = expected_.find(step.volume);
      bool unpublished = current == expected_.end() || current->second.type == kModelNone;
      bool done = reported != status.volumes.end() ? reported->second == 0
                                                   : step.wanted.type == kModelNone && unpublished;
      bool known = granted.count(step.volume) != 0;
      if (done && known && granted[step.volume].publication != step.wanted)
        faults.push_back({"[status]", step.volume.first, step.volume.second,
                          "the module reports the request done (status 0), the files grant " +
                              Name(step.volume) + " " +
                              Describe(granted[step.volume].publication)});
      if (done && known && step.wanted.type == kModelNone)
        Remaining(faults, view, step.volume.first, step.volume.second, "its withdrawal");
      Outcome(faults, step, done, refusal,
              reported != status.volumes.end() ? std::to_string(reported->second) : "none");
      ++(done ? outcomes_.volumesDone : outcomes_.volumesRefused);
      // A request refused as it must be leaves the volume as it was.
      if (known && (done || refusal == nullptr)) {
        expected_[step.volume] = done ? step.wanted : granted[step.volume].publication;
        settled.insert(step.volume);
      }
    }
    if (step.kind == kRepartitionStep) {
      auto reported = status.disks.find(step.slot);
      bool done = reported != status.disks.end() && reported->second == 0;
      const SimDisk* disk = view.InSlot(step.slot);
      size_t count = disk != nullptr ? disk->partitions.size() : 0;
      if (done && count != static_cast<size_t>(step.count))
        faults.push_back({"[status]", step.slot, 0,
                          "repartitioning reported done, the disk has " + std::to_string(count) +
                              " partitions"});
      if (done) Remaining(faults, view, step.slot, 0, "the repartition");
      Outcome(faults, step, done, refusal,
              reported != status.disks.end() ? std::to_string(reported->second) : "none");
      ++(done ? outcomes_.disksDone : outcomes_.disksRefused);
      if (!left.count(step.slot) && !slots_.system.count(step.slot)) {
        for (auto it = expected_.begin(); it != expected_.end();) {
          it = it->first.first == step.slot ? expected_.erase(it) : std::next(it);
        }
        for (const auto& g : granted) {
          if (g.first.first != step.slot) continue;
          expected_[g.first] = done ? Publication() : g.second.publication;
          settled.insert(g.first);
        }
      }
    }
    if (step.kind == kDiskStep && (step.event == kReplaceHot || step.event == kReplaceCold))
      Remaining(faults, view, step.slot, 0, "another disk was put in the slot");
    if (step.kind == kGlobalStep || step.kind == kRestoreStep) globals_ = step.globals;

    for (const auto& g : granted) {
      auto e = expected_.find(g.first);
      if (e == expected_.end()) {
        faults.push_back(
            {"[expected]", g.first.first, g.first.second, "volume " + Name(g.first) + " appeared"});
      } else if (!settled.count(g.first) && e->second != g.second.publication) {
        faults.push_back({"[expected]", g.first.first, g.first.second,
                          "volume " + Name(g.first) + " should be " + Describe(e->second) +
                              ", the files grant " + Describe(g.second.publication)});
      }
    }
    for (const auto& e : expected_) {
      if (!granted.count(e.first) && !left.count(e.first.first))
        faults.push_back(
            {"[expected]", e.first.first, e.first.second, "volume " + Name(e.first) + " vanished"});
    }
    ExpectedGlobals files = Expected(GlobalsOf(view));
    if (files.samba != globals_.samba || files.tgt != globals_.tgt)
      faults.push_back(Found("[expected]", "the global settings should be " + Describe(globals_) +
                                               ", the files hold " + Describe(files)));
    // Where a step ended otherwise than asked, the files' state is the
    // model's from now on (the fault is reported once).
    for (const auto& g : granted) expected_[g.first] = g.second.publication;
    globals_ = files;
    if (lifecycle_) SiteShares(view, siteShared_, sitePointed_);

    std::string document = ReadText(server_->work() + "/networkstorage.xml");
    std::set<int> listed;  // the slots left that the module must still list
    for (int slot : left) {
      if (!slots_.forgotten.count(slot)) listed.insert(slot);
    }
    for (const Finding& f : CompareStatus(document, view, granted, listed, slots_.system))
      faults.push_back(f);
    if (lifecycle_) {
      WriteRules rules = rules_;
      bool request = step.kind == kVolumeStep || step.kind == kRepartitionStep;
      rules.requestSlot = request ? (step.kind == kVolumeStep ? step.volume.first : step.slot) : 0;
      rules.returnedSlot = step.kind == kDiskStep && step.event == kReturn ? step.slot : 0;
      for (const Finding& f : CheckWrites(writes, rules)) faults.push_back(f);
      history_.writtenSlots.clear();
      for (const SimWrite& w : writes) history_.writtenSlots.insert(w.slot);
      for (const Finding& f : CheckLiveGrants(view, document, left, slots_.system))
        faults.push_back(f);
      std::string swaps = server_->ReadSystemFile("/proc/swaps");
      for (const Finding& f : CheckSystemDisks(view, systemDisks_, swaps)) faults.push_back(f);
    }
    // Entries of an earlier life that no request has touched yet make no
    // whole publication and may point at a mount point with nothing
    // mounted: the module withdraws them when a request names them.
    std::vector<Finding> judged;
    for (const Finding& f : faults) {
      bool partial = f.tag == "[volume]" || f.tag == "[system]";
      if (!(partial && untouched_.count({f.slot, f.volume}))) judged.push_back(f);
    }
    return Judge(judged, view, step, index);
  }

  // Findings an open fault covers are counted and shown, the others fail
  // the step. Afterwards a slot whose step found nothing of it leaves the
  // open faults' history, and so do names that are gone.
  bool Judge(const std::vector<Finding>& faults, const SystemView& view, const Step& step,
             unsigned long index) {
    std::vector<std::string> failing;
    std::set<int> touched;
    for (const Finding& f : faults) {
      touched.insert(f.slot);
      const OpenFault* open = OpenFaultFor(f, history_);
      if (open == nullptr) {
        failing.push_back(f.Line());
        continue;
      }
      ++outcomes_.excused[open->number];
      if (std::getenv("NK_MODEL_SHOW_OPEN") != nullptr)
        std::cout << Rerun(index) << ": open fault " << open->number << " (" << open->what
                  << ") covers " << f.Line() << std::endl;
    }
    // A slot whose disk has left keeps its history: nothing of it is
    // checked until a disk is back.
    for (std::set<int>* slots :
         {&history_.replacedHot, &history_.replacedCold, &history_.slowReturn,
          &history_.backAfterRestart, &history_.reusedName, &history_.sameNameBack}) {
      for (auto it = slots->begin(); it != slots->end();)
        it = touched.count(*it) || slots_.left.count(*it) ? std::next(it) : slots->erase(it);
    }
    for (auto it = history_.stale.begin(); it != history_.stale.end();) {
      it = RemainingNames(view, it->first, it->second).empty() ? history_.stale.erase(it)
                                                               : std::next(it);
    }
    for (auto it = history_.crlf.begin(); it != history_.crlf.end();) {
      bool carriage = false;
      for (const FileLine& line : view.fstab.lines) {
        bool mine = line.text.find("/mnt/zorv/" + Name(*it) + " ") != std::string::npos ||
                    line.text.find("/nfs" + Name(*it) + " ") != std::string::npos;
        carriage = carriage || (mine && !line.text.empty() && line.text.back() == '\r');
      }
      it = carriage ? std::next(it) : history_.crlf.erase(it);
    }
    if (failing.empty()) return true;
    ADD_FAILURE() << Rerun(index) << ": step " << index << " (" << step.description << ")\n"
                  << Lines(failing) << "request: " << step.message << "\n"
                  << Logs() << Files(view);
    return false;
  }

  // Whether the step ended as the rules say it must: carried out (status 0)
  // or refused (a failure status).
  static void Outcome(std::vector<Finding>& faults, const Step& step, bool done,
                      const char* refusal, const std::string& status) {
    int slot = step.kind == kVolumeStep ? step.volume.first : step.slot;
    int volume = step.kind == kVolumeStep ? step.volume.second : 0;
    if (!done && refusal == nullptr)
      faults.push_back(
          {"[outcome]", slot, volume,
           "status " + status + ", expected 0: the module must carry this request out"});
    if (done && refusal != nullptr)
      faults.push_back({"[outcome]", slot, volume,
                        "status " + status + ", expected a failure status: " + refusal});
  }

  static std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
  }

  // The step's log lines of level 50 and above (NK_MODEL_SHOW_LOG=1: from
  // level 25).
  std::string Logs() const {
    int from = std::getenv("NK_MODEL_SHOW_LOG") != nullptr ? 25 : 50;
    std::string text =
        std::string("module log (") + (from == 25 ? "progress and " : "") + "failures):\n";
    for (const LogLine& line : server_->host().Logs()) {
      if (line.level >= from) text += "  " + std::to_string(line.level) + " " + line.message + "\n";
    }
    return text;
  }

  static std::string Files(const SystemView& view) {
    if (std::getenv("NK_MODEL_SHOW_FILES") == nullptr)
      return "(NK_MODEL_SHOW_FILES=1 prints the files)\n";
    return "--- fstab\n" + view.fstabText + "\n--- smb.conf\n" + view.smbText + "\n--- exports\n" +
           view.exportsText + "\n--- targets.conf\n" + view.targetsText + "\n";
  }

  unsigned long seed_, steps_;
  bool lifecycle_;
  Random random_;
  CModelServer* server_ = nullptr;
  ForeignState foreign_;
  std::map<VolumeKey, Publication> expected_;
  std::set<VolumeKey> siteShared_, sitePointed_;
  ExpectedGlobals globals_;
  SlotModel slots_;
  SlotHistory history_;
  std::set<VolumeKey> untouched_;  // stale names no request has named yet
  WriteRules rules_;
  std::vector<SystemDisk> systemDisks_;
  std::string bootFailures_;
  Outcomes& outcomes_;
};

// The cases of one test: NK_MODEL_SEED, NK_MODEL_CASES and NK_MODEL_STEPS,
// or the defaults ctest gives each part.
void RunCases(bool lifecycle, const char* what) {
  const unsigned long seed = Setting("NK_MODEL_SEED", Setting("NK_MODEL_DEFAULT_SEED", 1));
  const unsigned long cases = Setting("NK_MODEL_CASES", Setting("NK_MODEL_DEFAULT_CASES", 16));
  const unsigned long steps = Setting("NK_MODEL_STEPS", 16);
  unsigned long checked = 0;
  Outcomes outcomes;
  for (unsigned long c = 0; c < cases; ++c) {
    SCOPED_TRACE("NK_MODEL_SEED=" + std::to_string(seed + c));
    checked += CModelCase(seed + c, steps, lifecycle, outcomes).Run();
  }
  std::cout << what << ": seeds " << seed << " to " << seed + cases - 1 << ", " << checked
            << " steps checked; volume requests " << outcomes.volumesDone << " done, "
            << outcomes.volumesRefused << " refused; repartitions " << outcomes.disksDone
            << " done, " << outcomes.disksRefused << " refused";
  if (lifecycle) std::cout << "; disk events " << outcomes.diskEvents;
  std::cout << std::endl;
  if (lifecycle) {
    std::cout << "open faults (NK_MODEL_OPEN_FAULTS): " << OpenFaultList() << std::endl;
    for (const auto& e : outcomes.excused) {
      for (const OpenFault& fault : kOpenFaults) {
        if (fault.number == e.first)
          std::cout << "  open fault " << e.first << " (" << fault.what << ") covered " << e.second
                    << " findings (NK_MODEL_SHOW_OPEN=1 shows them)" << std::endl;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(ModelGeneratedState, EveryStepLeavesFilesAndReportsAsTheRequestsMeant) {
  RunCases(false, "model test");
}

// Servers with a life behind them (system disks, stale entries under the
// module's names, CRLF fstab lines) whose disks are pulled, put back and
// replaced between the requests.
TEST(ModelLifecycle, DisksComingAndGoingLeaveNothingServedUnreported) {
  RunCases(true, "lifecycle test");
}

}  // namespace
}  // namespace testing
}  // namespace nk
