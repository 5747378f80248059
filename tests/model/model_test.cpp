// The generated-state test: a server in a state generated from a seed (disks,
// mounts, and fstab, smb.conf, exports and targets.conf in the forms their
// tools accept), then a random sequence of host requests: repartition,
// publish as Samba, NFS or iSCSI, change of address, withdraw, global
// settings, restore of the defaults. After every step:
//   [foreign]   every line the module does not own is still there, unchanged
//               and in its order;
//   [volume]    each volume's lines make exactly one whole publication (or
//               none), with the kernel and the daemon in step;
//   [system]    no LUN is mounted, no share points at an unmounted volume,
//               the export table and the daemon match their files;
//   [expected]  what the files grant is what the requests asked for (a
//               request reported as done), or what it was (other volumes);
//   [outcome]   a volume request or repartition is carried out (status 0),
//               unless the documented rules refuse it (kRefusals: an NFS
//               client that is no address, network or host name; a volume a
//               site share uses); a refused volume request changes nothing;
//   [validator] findmnt, testparm, tgt-admin and exportfs accept the files;
//   [status]    the full status document and the per-operation statuses
//               report what the files grant.
//
//   NK_MODEL_SEED=S NK_MODEL_CASES=N NK_MODEL_STEPS=K out/x86_64/tests/model/nk_model_test
// runs cases S, S+1, ... S+N-1 of K requests each; a failure names the case's
// seed and step, and NK_MODEL_SEED=<that seed> NK_MODEL_CASES=1 runs it
// again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include "host/host_interface.h"
#include "sysconfig/system_config.h"
#include "tests/model/model_checks.h"
#include "tests/model/model_server.h"
#include "tests/model/validators.h"

namespace nk {
namespace testing {
namespace {

unsigned long Setting(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// The global settings compared as the files' readers hold them.
struct ExpectedGlobals {
  std::map<std::string, std::string> samba;
  std::map<std::string, std::string> tgt;
};

ExpectedGlobals Expected(const GlobalSettings& settings) {
  ExpectedGlobals expected;
  expected.samba = settings.samba;
  for (const auto& p : settings.tgt) expected.tgt[p.first] = p.second;
  return expected;
}

std::string Describe(const ExpectedGlobals& globals) {
  GlobalSettings settings;
  settings.samba = globals.samba;
  settings.tgt.assign(globals.tgt.begin(), globals.tgt.end());
  return Describe(settings);
}

enum StepKind { kVolumeStep, kRepartitionStep, kGlobalStep, kRestoreStep };

struct Step {
  StepKind kind = kVolumeStep;
  std::string description;
  std::string message;  // the request's text (none for a restore)
  VolumeKey volume;
  Publication wanted;
  int slot = 0;
  int count = 0;
  ExpectedGlobals globals;
  bool reload = true;  // restart: load the module fresh, or open it again
  std::string early;   // restart: a request sent before the start
};

// The steps the module must refuse (docs/documents.md, docs/status-codes.md),
// from the request and what the model holds: the publications and the
// volumes a site share uses. It must carry out every other step.
using Volumes = std::map<VolumeKey, Publication>;
const struct {
  const char* reason;
  bool (*applies)(const Step& step, const Volumes& volumes, const std::set<VolumeKey>& shared);
} kRefusals[] = {
    {"an NFS client in a form the module does not publish to (status -19)",
     [](const Step& step, const Volumes&, const std::set<VolumeKey>&) {
       bool refused = false;
       for (const std::string& client : step.wanted.clients)
         refused = refused || !NfsClientAccepted(client);
       return step.kind == kVolumeStep && step.wanted.type == kModelNfs && refused;
     }},
    {"a site share uses the volume, so its publication cannot be withdrawn (status -17 or -20)",
     [](const Step& step, const Volumes& volumes, const std::set<VolumeKey>& shared) {
       return step.kind == kVolumeStep && shared.count(step.volume) != 0 &&
              volumes.at(step.volume).type != step.wanted.type;
     }},
    {"a site share uses a volume of the disk, whose publication cannot be withdrawn",
     [](const Step& step, const Volumes&, const std::set<VolumeKey>& shared) {
       bool used = false;
       for (const VolumeKey& volume : shared) used = used || volume.first == step.slot;
       return step.kind == kRepartitionStep && used;
     }},
};

// Steps carried out and refused, over the cases.
struct Outcomes {
  unsigned long volumesDone = 0, volumesRefused = 0, disksDone = 0, disksRefused = 0;
};

std::string Request(const std::string& body) {
  return "<Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\">" + body + "</NetworkStorage></Zorv>";
}

std::string Name(const VolumeKey& key) {
  return std::to_string(key.first) + "." + std::to_string(key.second);
}

class CModelCase {
 public:
  CModelCase(unsigned long seed, unsigned long steps, Outcomes& outcomes)
      : seed_(seed), steps_(steps), random_(seed), outcomes_(outcomes) {}

  // Returns the number of steps checked.
  unsigned long Run() {
    GeneratedServer state = GenerateServer(random_);
    CModelServer server(state);
    server_ = &server;
    SystemView view = View();
    std::vector<std::string> generated = Validate(view);
    for (const std::string& fault : SystemFaults(view)) generated.push_back("[system] " + fault);
    if (!generated.empty()) {
      ADD_FAILURE() << "the generated state of seed " << seed_
                    << " is wrong (a fault of the generator or the simulation):\n"
                    << Lines(generated) << Files(view);
      return 0;
    }
    foreign_ = Foreign(view);
    expected_ = state.volumes;
    siteShared_ = state.siteShared;
    globals_ = Expected(GlobalsOf(view));
    if (!server.Start()) return 0;
    Step start;
    start.kind = kRestoreStep;
    start.description = "start-up";
    start.globals = globals_;
    if (!Check(start, 0, nullptr) && std::getenv("NK_MODEL_KEEP_GOING") == nullptr) return 0;
    for (unsigned long i = 1; i <= steps_; ++i) {
      Step step = Next();
      const char* refusal = nullptr;  // why the module must refuse the step
      for (const auto& rule : kRefusals) {
        if (refusal == nullptr && rule.applies(step, expected_, siteShared_)) refusal = rule.reason;
      }
      server.host().ClearRecords();
      bool done = step.kind == kRestoreStep ? server.Start(step.reload, RestoreFile(), step.early)
                                            : server.Send(step.message);
      if (!done) {
        ADD_FAILURE() << "NK_MODEL_SEED=" << seed_ << " NK_MODEL_CASES=1 NK_MODEL_STEPS=" << i
                      << ": step " << i << " (" << step.description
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

  // One random request, chosen from what the model holds now.
  Step Next() {
    Step step;
    std::vector<VolumeKey> volumes, published;
    std::map<int, std::vector<VolumeKey>> byType;
    for (const auto& v : expected_) {
      volumes.push_back(v.first);
      byType[v.second.type].push_back(v.first);
      if (v.second.type != kModelNone) published.push_back(v.first);
    }
    auto pick = [&](const std::vector<VolumeKey>& from) {
      return from[Pick(random_, from.size())];
    };
    size_t roll = Pick(random_, 100);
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
        step.volume = !byType[kModelNfs].empty() && Chance(random_, 50) ? pick(byType[kModelNfs])
                                                                        : pick(volumes);
        step.wanted.type = kModelNfs;
        std::string address;
        size_t clients = 1 + Pick(random_, 3);
        for (size_t c = 0; c < clients; ++c) {
          std::string client = RandomNfsClient(random_);
          step.wanted.clients.insert(client);
          address += (c == 0 ? "" : (Chance(random_, 50) ? ", " : ",")) + client;
        }
        extra = " AllowedAddress=\"" + address + "\"";
      } else if (roll < 58) {
        step.volume = !byType[kModelIscsi].empty() && Chance(random_, 50)
                          ? pick(byType[kModelIscsi])
                          : pick(volumes);
        step.wanted.type = kModelIscsi;
        std::string address = RandomInitiator(random_);
        step.wanted.clients.insert(address);
        extra = " AllowedAddress=\"" + address + "\"";
      } else {
        step.volume = !published.empty() && Chance(random_, 75) ? pick(published) : pick(volumes);
      }
      step.description = "publish " + Name(step.volume) + " as " + Describe(step.wanted);
      step.message = Request("<Volume ID=\"" + std::to_string(step.volume.second) + "\" Disk=\"" +
                             std::to_string(step.volume.first) + "\" Type=\"" +
                             std::to_string(step.wanted.type) + "\"" + extra + "/>");
    } else if (roll < 80) {
      step.kind = kRepartitionStep;
      step.slot = 3 + static_cast<int>(Pick(random_, 2));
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
      if (tgtChild) {
        body += "<tgt>";
        for (const auto& s : tgt) {
          if (!Chance(random_, 50)) continue;
          body += std::string("<Set Name=\"") + s[0] + "\" Value=\"" + s[1] + "\"/>";
          step.globals.tgt[s[0]] = s[1];
        }
        body += "</tgt>";
      }
      if (sambaChild) {
        body += "<Samba>";
        for (const auto& s : samba) {
          if (!Chance(random_, 50)) continue;
          body += std::string("<Set Name=\"") + s[0] + "\" Value=\"" + s[1] + "\"/>";
          step.globals.samba[s[0]] = s[1];
        }
        body += "</Samba>";
      }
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
      step.message = step.early;
      step.description = std::string("restart (") +
                         (step.reload ? "loaded again" : "opened again") +
                         (step.early.empty() ? "" : ", a request before the start") +
                         ") with the defaults restored";
      CSystemConfig defaults;
      for (const auto& s : defaults.sambaDefaults) step.globals.samba[Lower(s.first)] = s.second;
      step.globals.tgt.insert(defaults.tgtDefaults.begin(), defaults.tgtDefaults.end());
    }
    return step;
  }

  std::string RestoreFile() const {
    return "<?xml version=\"1.0\"?>\n<Zorv Delta=\"0\">\n    <NetworkStorage ID=\"4456448\" "
           "RestoreDefault=\"1\" UpdateGlobal=\"0\"/>\n</Zorv>\n";
  }

  bool Check(const Step& step, unsigned long index, const char* refusal) {
    SystemView view = View();
    std::vector<std::string> faults;
    for (const std::string& f : CompareForeign(foreign_, Foreign(view)))
      faults.push_back("[foreign] " + f);
    for (const std::string& f : Validate(view)) faults.push_back(f);
    for (const std::string& f : SystemFaults(view)) faults.push_back("[system] " + f);

    std::map<VolumeKey, Granted> granted;
    for (const SimDisk& disk : view.disks) {
      for (size_t p = 1; p <= disk.partitions.size(); ++p) {
        VolumeKey key{disk.slot, static_cast<int>(p)};
        granted[key] = GrantedTo(view, key.first, key.second);
        for (const std::string& f : granted[key].faults)
          faults.push_back("[volume] " + Name(key) + ": " + f);
      }
    }

    std::vector<std::string> documents;
    for (const Document& d : server_->host().Documents(NK_KIND_OPERATION_STATUS))
      documents.push_back(d.text);
    OperationStatus status = ReadOperationStatus(documents);
    std::set<VolumeKey> settled;  // volumes whose expectation this step sets
    if (step.kind == kVolumeStep) {
      auto reported = status.volumes.find(step.volume);
      bool done = reported != status.volumes.end()
                      ? reported->second == 0
                      : step.wanted.type == kModelNone && expected_[step.volume].type == kModelNone;
      if (reported != status.volumes.end() && reported->second > 0)
        faults.push_back("[status] the last status of " + Name(step.volume) + " is " +
                         std::to_string(reported->second) + ": still in progress");
      if (done && granted[step.volume].publication != step.wanted)
        faults.push_back(
            "[status] the module reports the request done (status 0), the files grant " +
            Name(step.volume) + " " + Describe(granted[step.volume].publication));
      Outcome(faults, done, refusal,
              reported != status.volumes.end() ? std::to_string(reported->second) : "none");
      ++(done ? outcomes_.volumesDone : outcomes_.volumesRefused);
      // A request refused as it must be leaves the volume as it was.
      if (done || refusal == nullptr) {
        expected_[step.volume] = done ? step.wanted : granted[step.volume].publication;
        settled.insert(step.volume);
      }
    }
    if (step.kind == kRepartitionStep) {
      auto reported = status.disks.find(step.slot);
      bool done = reported != status.disks.end() && reported->second == 0;
      size_t count = 0;
      for (const SimDisk& disk : view.disks)
        count = disk.slot == step.slot ? disk.partitions.size() : count;
      if (done && count != static_cast<size_t>(step.count))
        faults.push_back("[status] repartitioning reported done, the disk has " +
                         std::to_string(count) + " partitions");
      Outcome(faults, done, refusal,
              reported != status.disks.end() ? std::to_string(reported->second) : "none");
      ++(done ? outcomes_.disksDone : outcomes_.disksRefused);
      for (auto it = expected_.begin(); it != expected_.end();) {
        it = it->first.first == step.slot ? expected_.erase(it) : std::next(it);
      }
      for (const auto& g : granted) {
        if (g.first.first != step.slot) continue;
        expected_[g.first] = done ? Publication() : g.second.publication;
        settled.insert(g.first);
      }
    }
    if (step.kind == kGlobalStep || step.kind == kRestoreStep) globals_ = step.globals;

    for (const auto& g : granted) {
      auto e = expected_.find(g.first);
      if (e == expected_.end()) {
        faults.push_back("[expected] volume " + Name(g.first) + " appeared");
      } else if (!settled.count(g.first) && e->second != g.second.publication) {
        faults.push_back("[expected] volume " + Name(g.first) + " should be " +
                         Describe(e->second) + ", the files grant " +
                         Describe(g.second.publication));
      }
    }
    for (const auto& e : expected_) {
      if (!granted.count(e.first))
        faults.push_back("[expected] volume " + Name(e.first) + " vanished");
    }
    ExpectedGlobals files = Expected(GlobalsOf(view));
    if (files.samba != globals_.samba || files.tgt != globals_.tgt)
      faults.push_back("[expected] the global settings should be " + Describe(globals_) +
                       ", the files hold " + Describe(files));
    // Where a step ended otherwise than asked, the files' state is the
    // model's from now on (the fault is reported once).
    for (const auto& g : granted) expected_[g.first] = g.second.publication;
    globals_ = files;

    std::string document = ReadText(server_->work() + "/networkstorage.xml");
    for (const std::string& f : CompareStatus(document, view, granted))
      faults.push_back("[status] " + f);

    if (faults.empty()) return true;
    ADD_FAILURE() << "NK_MODEL_SEED=" << seed_ << " NK_MODEL_CASES=1 NK_MODEL_STEPS=" << index
                  << ": step " << index << " (" << step.description << ")\n"
                  << Lines(faults) << "request: " << step.message << "\n"
                  << Logs() << Files(view);
    return false;
  }

  // Whether the step ended as the rules say it must: carried out (status 0)
  // or refused (a failure status).
  static void Outcome(std::vector<std::string>& faults, bool done, const char* refusal,
                      const std::string& status) {
    if (!done && refusal == nullptr)
      faults.push_back("[outcome] status " + status +
                       ", expected 0: the module must carry this request out");
    if (done && refusal != nullptr)
      faults.push_back("[outcome] status " + status + ", expected a failure status: " + refusal);
  }

  static std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
  }

  std::string Logs() const {
    std::string text = "module log (failures):\n";
    for (const LogLine& line : server_->host().Logs()) {
      if (line.level >= 50) text += "  " + std::to_string(line.level) + " " + line.message + "\n";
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
  Random random_;
  CModelServer* server_ = nullptr;
  ForeignState foreign_;
  std::map<VolumeKey, Publication> expected_;
  std::set<VolumeKey> siteShared_;
  ExpectedGlobals globals_;
  Outcomes& outcomes_;
};

TEST(ModelGeneratedState, EveryStepLeavesFilesAndReportsAsTheRequestsMeant) {
  const unsigned long seed = Setting("NK_MODEL_SEED", Setting("NK_MODEL_DEFAULT_SEED", 1));
  const unsigned long cases = Setting("NK_MODEL_CASES", Setting("NK_MODEL_DEFAULT_CASES", 16));
  const unsigned long steps = Setting("NK_MODEL_STEPS", 16);
  unsigned long checked = 0;
  Outcomes outcomes;
  for (unsigned long c = 0; c < cases; ++c) {
    SCOPED_TRACE("NK_MODEL_SEED=" + std::to_string(seed + c));
    checked += CModelCase(seed + c, steps, outcomes).Run();
  }
  std::cout << "model test: seeds " << seed << " to " << seed + cases - 1 << ", " << checked
            << " steps checked; volume requests " << outcomes.volumesDone << " done, "
            << outcomes.volumesRefused << " refused; repartitions " << outcomes.disksDone
            << " done, " << outcomes.disksRefused << " refused" << std::endl;
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace testing
}  // namespace nk
