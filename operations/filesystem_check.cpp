/*
 * Decides whether a volume's filesystem may be mounted, repairing it first where that needs no
 * person. CheckBeforeMount lists the superblock with dumpe2fs, parses the text into a Superblock,
 * and lets NeedsCheck choose between mounting at once and running e2fsck -p. JudgePreen then turns
 * the exit status into the outcome that fixes both the log line and the returned verdict. The
 * programs work on the slot's partition link, and the write guard is asked after the listing,
 * which only reads, but before e2fsck, which writes.
 */
#include "operations/filesystem_check.h"

#include <cstdlib>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/client.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"
#include "operations/volume_names.h"
#include "operations/write_guard.h"

namespace nk {
namespace {

constexpr int32_t kCorrected = 1;
constexpr int32_t kRebootWanted = 2;
constexpr int32_t kErrorsLeft = 4;

// A program's output as one line: its lines joined by a blank, runs of white
// space made one.
std::string OneLine(const std::string& text) {
  std::string line;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == ' ' || c == '\r') {
      // A blank is only noted here and written before the next visible character, so white space
      // at either end vanishes: " a\n\n b " gives "a b".
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

// The one place that runs e2fsck on a volume: on its slot link, resolved by
// the kernel at the moment of use, never a remembered device name.
ipc::ProgramRun RunPreen(int32_t slot, int32_t volume) {
  // -p makes e2fsck repair without asking questions. The joined command below is a temporary that
  // lives until RunProgram returns, so its c_str() stays valid during the call.
  std::vector<std::string> argv{programs::kE2fsck, "-p", PartitionLink(slot, volume)};
  return ipc::RunProgram(argv, ipc::kRunTool, kLogSerious, "Failed to execute '%s'. Error code: %d",
                         ipc::JoinCommand(argv).c_str());
}

ipc::ProgramRun RunListing(int32_t slot, int32_t volume) {
  std::vector<std::string> argv{programs::kDumpe2fs, "-h", PartitionLink(slot, volume)};
  return ipc::RunProgram(argv, ipc::kRunTool, kLogFailure, "Failed to execute '%s'. Error code: %d",
                         ipc::JoinCommand(argv).c_str());
}

}  // namespace

Superblock ParseSuperblockListing(const std::string& text) {
  Superblock result;
  ipc::ForEachLine(text, [&result](const std::string& line) {
    // Only the first colon splits the line, so a value keeps its own: "Last error time: Sat Jan  3
    // 10:05:00 2026" still yields the full time.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return true;
    std::string key = boost::algorithm::trim_copy(line.substr(0, colon));
    std::string value = boost::algorithm::trim_copy(line.substr(colon + 1));
    if (key == "Filesystem state") {
      // read depends on this one key: a listing without it counts as unread, and NeedsCheck then
      // asks for a check whatever else was parsed.
      result.read = true;
      result.state = value;
    } else if (key == "FS Error count") {
      result.errorCount = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "Last error function") {
      result.lastError = value;
    } else if (key == "Last error time") {
      result.lastErrorTime = value;
    } else if (key == "Filesystem features") {
      // Blanks around both the list and the word make this a whole-word match, also for the first
      // and the last feature listed.
      result.needsRecovery = (" " + value + " ").find(" needs_recovery ") != std::string::npos;
    }
    return true;
  });
  return result;
}

bool NeedsCheck(const Superblock& superblock) {
  // The comparison is exact, so "clean with errors" needs a check just as "not clean" does. A
  // recorded error count asks for one even when the state reads "clean".
  return !superblock.read || superblock.state != "clean" || superblock.errorCount > 0;
}

PreenOutcome JudgePreen(int32_t exitCode) {
  if (exitCode == 0) return kPreenClean;
  // Clearing the tolerated bits must leave zero. Status 1, 2 or 3 passes here; 5 (corrected,
  // errors left) passes only the next test; 12 (errors left, operational error) keeps bit 8 in
  // both and ends as kPreenNotDone, as does a signal's status of 256 or more.
  if ((exitCode & ~(kCorrected | kRebootWanted)) == 0) return kPreenRepaired;
  // Errors left and nothing worse: a person's check may mend them.
  if ((exitCode & ~(kCorrected | kRebootWanted | kErrorsLeft)) == 0) return kPreenNeedsPerson;
  return kPreenNotDone;
}

std::string DescribeErrors(const Superblock& superblock) {
  if (superblock.errorCount == 0 && superblock.lastError.empty()) return std::string();
  std::string text =
      std::to_string(superblock.errorCount) + (superblock.errorCount == 1 ? " error" : " errors");
  if (!superblock.lastError.empty()) text += ", the last in " + superblock.lastError;
  if (!superblock.lastErrorTime.empty()) text += " on " + superblock.lastErrorTime;
  return text;
}

bool ReadSuperblock(int32_t slot, int32_t volume, Superblock& superblock) {
  // Cleared first, so that a failed listing leaves read false and not the values of an earlier
  // call.
  superblock = Superblock();
  ipc::ProgramRun run = RunListing(slot, volume);
  if (!run.started || run.status != 0) return false;
  superblock = ParseSuperblockListing(run.output);
  return superblock.read;
}

bool CheckBeforeMount(const Disk& disk, int32_t volume) {
  const std::string name = VolumeName(disk.slot, volume);
  const std::string link = PartitionLink(disk.slot, volume);
  const std::string device = ResolveSystemPath(link);
  ipc::ProgramRun listing = RunListing(disk.slot, volume);
  if (!listing.started) {
    Log(kLogFailure,
        "The filesystem of volume %s on %s is mounted unchecked: its superblock could not be read",
        name.c_str(), device.c_str());
    return true;
  }
  Superblock superblock = ParseSuperblockListing(listing.output);
  // A dumpe2fs that failed leads to the check even if it printed a clean state first.
  if (listing.status == 0 && !NeedsCheck(superblock)) return true;

  std::string why;
  if (listing.status != 0 || !superblock.read) {
    why = "its superblock cannot be read (" + OneLine(listing.errors) + ")";
  } else {
    why = "its state is '" + superblock.state + "'";
    std::string errors = DescribeErrors(superblock);
    if (!errors.empty()) why += ", " + errors;
  }
  Log(kLogProgress, "Checking the filesystem of volume %s on %s before mounting it: %s",
      name.c_str(), device.c_str(), why.c_str());

  // e2fsck writes to the partition: only the disk judged in the slot.
  if (!MayWritePartition(disk, volume, link, programs::kE2fsck)) return false;
  ipc::ProgramRun preen = RunPreen(disk.slot, volume);
  if (!preen.started) {
    Log(kLogSerious,
        "The filesystem of volume %s on %s could not be checked: it is left unmounted (is "
        "e2fsprogs installed?)",
        name.c_str(), device.c_str());
    return false;
  }
  // Both streams go into the one log line; OneLine drops the joining blank when output is empty.
  std::string said = OneLine(preen.output + " " + preen.errors);
  switch (JudgePreen(preen.status)) {
    case kPreenClean:
      Log(kLogProgress, "The filesystem of volume %s on %s is consistent: %s", name.c_str(),
          device.c_str(), said.c_str());
      return true;
    case kPreenRepaired:
      Log(kLogProgress, "The filesystem of volume %s on %s was repaired by e2fsck -p: %s",
          name.c_str(), device.c_str(), said.c_str());
      return true;
    case kPreenNeedsPerson:
      Log(kLogSerious,
          "The filesystem of volume %s on %s has errors that e2fsck -p cannot repair: it is left "
          "unmounted until it is checked by hand (e2fsck -f %s) - %s",
          name.c_str(), device.c_str(), link.c_str(), said.c_str());
      return false;
    case kPreenNotDone:
    default:
      // A status of 256 and more is a signal's: the host ended the check,
      // which then starts over at the next mount.
      Log(kLogSerious,
          "The filesystem of volume %s on %s could not be checked (e2fsck -p exit code %d%s): it "
          "is left unmounted - %s",
          name.c_str(), device.c_str(), preen.status,
          preen.status >= 256 ? ", ended by a signal: the host's time limit for programs?" : "",
          said.c_str());
      return false;
  }
}

}  // namespace nk
