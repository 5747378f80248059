#include "nkhost/command_runner.h"

#include <poll.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstdio>

#include <tinyxml2.h>

#include "nkhost/full_status.h"
#include "nkhost/global_parameters.h"
#include "nkhost/request_builder.h"
#include "nkhost/status_view.h"

namespace nk {
namespace nkhost {
namespace {

using std::chrono::milliseconds;

// Slot 3 with volume 2 gives "volume 3.2"; a volume of 0 or below stands for the disk itself, so
// slot 3 then gives "disk 3".
std::string Item(int32_t slot, int32_t volume) {
  return volume > 0 ? "volume " + std::to_string(slot) + "." + std::to_string(volume)
                    : "disk " + std::to_string(slot);
}

// The result points into the vector passed in and is valid only until that vector is changed or
// destroyed. A later match replaces an earlier one; null means that no full status has the wanted
// preview flag.
const ReceivedDocument* LastFullStatus(const std::vector<ReceivedDocument>& documents,
                                       bool preview) {
  const ReceivedDocument* last = nullptr;
  for (const ReceivedDocument& document : documents) {
    if (document.form == DocumentForm::kFullStatus && document.preview == preview) last = &document;
  }
  return last;
}

}  // namespace

void CCommandRunner::Fail(const std::string& message) {
  std::fprintf(stderr, "nkhost: %s\n", message.c_str());
  std::fflush(stderr);
}

// On any result but kDone the message has been printed here, so callers just return the code. The
// text in what must fit after "waiting for".
int CCommandRunner::WaitResultCode(WaitResult result, const std::string& what) {
  switch (result) {
    case WaitResult::kDone:
      return kExitOk;
    case WaitResult::kStopped:
      Fail("stopped while waiting for " + what);
      return kExitInterrupted;
    case WaitResult::kTimedOut:
      Fail("no outcome within " + std::to_string(options_.timeoutSeconds) +
           " s while waiting for " + what);
      return kExitTimeout;
  }
  return kExitTimeout;
}

// Called before a request is sent, so that documents from earlier work are not taken for its
// outcome. The quiet wait shares the command's deadline and does not extend it.
int CCommandRunner::Settle(Clock::time_point deadline) {
  return WaitResultCode(activity_.WaitQuiet(milliseconds(options_.quietMilliseconds), deadline),
                        "the module to become idle");
}

// The deadline is fixed on entry and covers all waits of one request command together. Script and
// serve mode do not receive it: each of their commands enters Run again and starts its own.
int CCommandRunner::Run(const HostCommand& command) {
  Clock::time_point deadline = DeadlineAfter(options_.timeoutSeconds);
  switch (command.kind) {
    case CommandKind::kStatus: {
      std::string text = BuildStatusRequest();
      RequestPlan plan;
      std::string error;
      // The plan is read back from the built text, so the later checks compare the module's status
      // with what was sent.
      PlanRequest(text, plan, error);
      return RunRequest(text, plan, Checks(), deadline, true);
    }
    case CommandKind::kRepartition: {
      std::string text = BuildRepartitionRequest(command.slot, command.count);
      RequestPlan plan;
      std::string error;
      PlanRequest(text, plan, error);
      return RunRequest(text, plan, Checks(), deadline, true);
    }
    case CommandKind::kPublish: {
      std::string text =
          BuildPublishRequest(command.slot, command.volume, command.type,
                              command.hasAddress ? &command.address : nullptr, command.oplocks);
      RequestPlan plan;
      std::string error;
      PlanRequest(text, plan, error);
      return RunRequest(text, plan, Checks(), deadline, true);
    }
    case CommandKind::kGlobal:
      return RunGlobal(command, deadline);
    case CommandKind::kSerial:
      return RunSerial(deadline);
    case CommandKind::kSend: {
      RequestPlan plan;
      std::string error;
      // This text comes from the user, so a parse failure is a usage error and nothing is sent.
      if (!PlanRequest(command.text, plan, error)) {
        Fail("the request is not an XML document: " + error);
        return kExitUsage;
      }
      // RunSerial sends its own serial request, not command.text, and judges it by the file
      // instead of a status.
      if (plan.serial) return RunSerial(deadline);
      return RunRequest(command.text, plan, Checks(), deadline, true);
    }
    case CommandKind::kScript:
      return RunScript(command);
    case CommandKind::kServe:
      return RunServe();
  }
  return kExitUsage;
}

// Fills status only from a preview newer than the mark. It settles first, which is why RunGlobal
// can pass settle as false to RunRequest afterwards.
int CCommandRunner::CurrentStatus(Clock::time_point deadline, FullStatus& status) {
  int code = Settle(deadline);
  if (code != kExitOk) return code;
  uint64_t mark = documents_.LastSequence();
  session_.SendRequest(BuildStatusRequest());
  // There is no wait here: the answer has to be in the store by the time SendRequest returns.
  std::vector<ReceivedDocument> documents = documents_.Since(mark);
  const ReceivedDocument* preview = LastFullStatus(documents, true);
  if (preview == nullptr || !ParseFullStatus(preview->text, status)) {
    Fail(
        "the module did not answer with its full status (it drops requests while it "
        "repartitions a disk)");
    return kExitRequestFailed;
  }
  return kExitOk;
}

int CCommandRunner::RunRequest(const std::string& text, const RequestPlan& plan,
                               const Checks& checks, Clock::time_point deadline, bool settle) {
  if (settle) {
    int code = Settle(deadline);
    if (code != kExitOk) return code;
  }
  uint64_t mark = documents_.LastSequence();
  const size_t printed = printer_.FullStatusesPrinted();
  log_.Host(kLevelDetail, "request: " + text);
  session_.SendRequest(text);

  std::vector<std::string> failures;
  std::vector<ReceivedDocument> documents = documents_.Since(mark);
  const ReceivedDocument* preview = LastFullStatus(documents, true);
  FullStatus before;
  bool havePreview = preview != nullptr && ParseFullStatus(preview->text, before);
  std::string previewText = havePreview ? preview->text : std::string();
  if (plan.expectsPreview && !havePreview) {
    Fail(
        "the module did not take the request: it sent no status in answer (it drops requests "
        "while it repartitions a disk)");
    return kExitRequestFailed;
  }
  if (havePreview) {
    for (const DiskRequest& disk : plan.disks) {
      if (before.FindDisk(disk.slot) == nullptr) {
        failures.push_back("there is no disk in slot " + std::to_string(disk.slot));
      }
    }
    for (const VolumeRequest& volume : plan.volumes) {
      if (before.FindVolume(volume.slot, volume.volume) == nullptr) {
        failures.push_back(Item(volume.slot, volume.volume) + " is not known to the module");
      }
    }
  }

  bool statusOnly =
      plan.expectsPreview && plan.disks.empty() && plan.volumes.empty() && !plan.hasGlobal;
  if (!statusOnly) {
    if (plan.hasGlobal) {
      printer_.PrintLine(
          "Waiting for the module's next refresh to apply the global parameters (up to a "
          "minute)...");
      WaitResult result = activity_.WaitUntil(
          [&] { return LastFullStatus(documents_.Since(mark), false) != nullptr; }, deadline);
      int code = WaitResultCode(result, "the module to apply the global parameters");
      if (code != kExitOk) return code;
    }
    int code =
        WaitResultCode(activity_.WaitQuiet(milliseconds(options_.quietMilliseconds), deadline),
                       "the module to finish the request");
    if (code != kExitOk) return code;
  }

  documents = documents_.Since(mark);
  const ReceivedDocument* after = LastFullStatus(documents, false);
  FullStatus now;
  bool haveAfter = after != nullptr && ParseFullStatus(after->text, now);
  for (const ReceivedDocument& document : documents) {
    if (document.preview || document.form != DocumentForm::kOperationStatus) continue;
    const OperationStatus& status = document.operation;
    if (status.status >= 0) continue;
    bool asked = false;
    for (const DiskRequest& disk : plan.disks) {
      asked = asked || (status.volume <= 0 && status.slot == disk.slot);
    }
    for (const VolumeRequest& volume : plan.volumes) {
      asked = asked || (status.volume == volume.volume && status.slot == volume.slot);
    }
    if (asked) {
      failures.push_back(Item(status.slot, status.volume) + " failed with status " +
                         std::to_string(status.status) + ": " + StatusMeaning(status.status));
    }
  }
  if (haveAfter) {
    for (const DiskRequest& request : plan.disks) {
      const StatusDisk* disk = now.FindDisk(request.slot);
      if (disk != nullptr && disk->volumes != request.count) {
        failures.push_back("disk " + std::to_string(request.slot) + " has " +
                           std::to_string(disk->volumes) + " volumes, not " +
                           std::to_string(request.count));
      }
    }
    for (const VolumeRequest& request : plan.volumes) {
      const StatusVolume* volume = now.FindVolume(request.slot, request.volume);
      if (volume == nullptr) {
        if (now.FindDisk(request.slot) != nullptr) {
          failures.push_back(Item(request.slot, request.volume) + " is missing from the status");
        }
      } else if (volume->type != request.type) {
        failures.push_back(Item(request.slot, request.volume) + " is " + TypeName(volume->type) +
                           ", not " + TypeName(request.type));
      }
    }
    if (plan.hasGlobal) {
      CheckParameters("tgt", plan.tgt, checks.removedTgt, now.tgt, false, failures);
      if (now.hasSamba) {
        CheckParameters("Samba", plan.samba, checks.removedSamba, now.samba,
                        checks.sambaNamesIgnoreCase, failures);
      } else if (!plan.samba.empty()) {
        failures.push_back("smb.conf has no [global] section for the Samba parameters");
      }
    }
  }

  // The outcome: the status the module reported after its work, or, for a
  // plain status request, its answer.
  if (!printer_.EveryFullStatus()) {
    if (haveAfter) {
      printer_.PrintFullStatus(after->text);
    } else if (statusOnly && havePreview) {
      printer_.PrintFullStatus(previewText);
    }
  } else if (statusOnly && havePreview && printer_.FullStatusesPrinted() == printed) {
    // The answer repeats the last status printed as it arrived: a status
    // asked for is shown all the same.
    printer_.PrintFullStatus(previewText);
  }
  if (!failures.empty()) {
    for (const std::string& failure : failures) Fail(failure);
    return kExitRequestFailed;
  }
  for (const DiskRequest& disk : plan.disks) {
    printer_.PrintLine("Disk " + std::to_string(disk.slot) + ": " + std::to_string(disk.count) +
                       (disk.count == 1 ? " volume" : " volumes"));
  }
  for (const VolumeRequest& volume : plan.volumes) {
    printer_.PrintLine("Volume " + std::to_string(volume.slot) + "." +
                       std::to_string(volume.volume) + ": " + TypeName(volume.type));
  }
  if (plan.hasGlobal) printer_.PrintLine("Global parameters applied");
  return kExitOk;
}

// A global request carries both parameter lists, so the current ones are fetched first. The list
// the command does not touch is sent back as the module reported it.
int CCommandRunner::RunGlobal(const HostCommand& command, Clock::time_point deadline) {
  FullStatus current;
  int code = CurrentStatus(deadline, current);
  if (code != kExitOk) return code;
  Checks checks;
  std::vector<Parameter> tgt = current.tgt;
  std::vector<Parameter> samba = current.samba;
  if (command.samba) {
    if (!current.hasSamba) {
      Fail("smb.conf has no [global] section: the module cannot set Samba parameters");
      return kExitRequestFailed;
    }
    // With replace the given sets become the whole list. Otherwise they are merged: current a=1,
    // b=2 with set a=5 and removal b sends just a=5. Samba names merge without regard to case.
    samba = command.replace ? command.sets
                            : MergeParameters(current.samba, command.sets, command.removals, true);
    checks.removedSamba = command.removals;
  } else {
    tgt = command.replace ? command.sets
                          : MergeParameters(current.tgt, command.sets, command.removals, false);
    checks.removedTgt = command.removals;
  }
  std::string text = BuildGlobalRequest(tgt, samba);
  RequestPlan plan;
  std::string error;
  PlanRequest(text, plan, error);
  return RunRequest(text, plan, checks, deadline, false);
}

// No status document shows the result, so success means that the file in the work directory can be
// read and has a serial number value once the module is quiet.
int CCommandRunner::RunSerial(Clock::time_point deadline) {
  int code = Settle(deadline);
  if (code != kExitOk) return code;
  session_.SendRequest(BuildSerialRequest());
  code = WaitResultCode(activity_.WaitQuiet(milliseconds(options_.quietMilliseconds), deadline),
                        "the module to read the serial number");
  if (code != kExitOk) return code;
  // The module reads the file itself and reports nothing: show what it read.
  std::string path = AbsolutePath("tavrin.xml", options_.workDir);
  tinyxml2::XMLDocument tavrin;
  if (tavrin.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    Fail(path + " cannot be read: the module keeps its serial number");
    return kExitRequestFailed;
  }
  const tinyxml2::XMLElement* root = tavrin.RootElement();
  const tinyxml2::XMLElement* serial = root ? root->FirstChildElement("SerialNumber") : nullptr;
  const char* value = serial ? serial->Attribute("value") : nullptr;
  if (value == nullptr) {
    Fail(path + " has no SerialNumber value: the module keeps its serial number");
    return kExitRequestFailed;
  }
  printer_.PrintLine(std::string("Serial number read by the module: ") + value);
  return kExitOk;
}

// Stops at the first step that fails and returns that step's code; later steps are not run.
int CCommandRunner::RunScript(const HostCommand& command) {
  for (const HostCommand& step : command.steps) {
    printer_.PrintLine("nkhost> " + step.line);
    int code = Run(step);
    if (code != kExitOk) return code;
    // A step can succeed although a stop was requested meanwhile, so this keeps the next one from
    // starting.
    if (activity_.StopRequested()) return kExitInterrupted;
  }
  return kExitOk;
}

// Accepts either a raw XML request, known by its leading "<", or the words of a host command.
// Blank lines and lines starting with "#" succeed without doing anything.
int CCommandRunner::RunLine(const std::string& line) {
  std::string trimmed = boost::algorithm::trim_copy(line);
  if (trimmed.empty() || trimmed[0] == '#') return kExitOk;
  HostCommand command;
  if (trimmed[0] == '<') {
    command.kind = CommandKind::kSend;
    command.text = trimmed;
    RequestPlan plan;
    std::string error;
    if (!PlanRequest(trimmed, plan, error)) {
      Fail("the request is not an XML document: " + error);
      return kExitUsage;
    }
  } else {
    std::vector<std::string> words;
    std::string error;
    CommandContext context;
    // Served commands resolve against the original directory, and standard input is refused to
    // them because RunServe is reading its lines from there.
    context.baseDir = options_.originalDir;
    context.allowStdin = false;
    context.allowNested = false;
    if (!SplitCommandLine(trimmed, words, error) ||
        !ParseHostCommand(words, context, command, error)) {
      Fail(error);
      return kExitUsage;
    }
  }
  return Run(command);
}

int CCommandRunner::RunServe() {
  serving_ = true;
  printer_.SetEveryFullStatus(true);
  printer_.PrintLine("nkhost: serving the module; commands on standard input; stop with Ctrl-C");
  std::string pending;
  bool open = true;
  while (!activity_.StopRequested()) {
    if (!open) {
      activity_.Sleep(milliseconds(1000));
      continue;
    }
    struct pollfd input = {0, POLLIN, 0};
    int ready = poll(&input, 1, 200);
    if (ready < 0 && errno != EINTR) {
      open = false;
      continue;
    }
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t count = read(0, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) {
      open = false;
      if (!pending.empty()) {
        int code = RunLine(pending);
        printer_.PrintLine("nkhost: exit code " + std::to_string(code));
        pending.clear();
      }
      log_.Host(kLevelDetail, "end of standard input: serving the module until stopped");
      continue;
    }
    pending.append(buffer, static_cast<size_t>(count));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos && !activity_.StopRequested()) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      std::string trimmed = boost::algorithm::trim_copy(line);
      if (trimmed.empty() || trimmed[0] == '#') continue;
      int code = RunLine(line);
      printer_.PrintLine("nkhost: exit code " + std::to_string(code));
    }
  }
  return kExitOk;
}

}  // namespace nkhost
}  // namespace nk
