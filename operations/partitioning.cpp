/*
 * Gives a disk a new GPT label and equal partitions, and runs the wipe script on each.
 * CreatePartitions checks the count and size, plans the byte ranges, writes the label and then
 * adds the partitions in order, stopping at the first that fails. Both parted and the wipe script
 * run only after the write guard has agreed.
 */
#include "operations/partitioning.h"

#include <chrono>

#include "host/log.h"
#include "host/system_paths.h"
#include "ipc/client.h"
#include "ipc/operation_words.h"
#include "ipc/pause.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"
#include "operations/volume_names.h"
#include "operations/write_guard.h"

namespace nk {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kFirstStart = kMiB;
// Kept free before the end for the backup GPT: 34 sectors of 512 bytes.
constexpr uint64_t kReservedTail = 17408;
// With the delay below, up to 2.7 seconds of waiting for each partition, besides the time the
// script takes.
constexpr int kWipeAttempts = 9;
constexpr std::chrono::milliseconds kWipeDelay(300);

}  // namespace

const char* PartedWord(int32_t op) {
  static const OperationWord kWords[] = {{kPartedMklabel, "mklabel"}, {kPartedMkpart, "mkpart"}};
  return WordOf(kWords, op);
}

std::vector<PartitionBounds> PlanPartitions(uint32_t sizeGiB, int32_t count) {
  std::vector<PartitionBounds> plan;
  // One GiB is left out below, so a smaller size would leave nothing to divide; a count under 1
  // would divide by zero or turn into a huge unsigned number.
  if (sizeGiB < 2 || count < 1) return plan;
  uint64_t usableEnd = (uint64_t(sizeGiB) - 1) * kGiB;
  uint64_t partSize = (usableEnd - (kFirstStart + kReservedTail)) / uint64_t(count);
  // Whole MiB sizes keep every start on a MiB boundary, as the first start is 1 MiB. For 10 GiB
  // and 2 partitions the usable end is 9216 MiB, each partition gets 4607 MiB, and they start at 1
  // MiB and 4608 MiB.
  partSize -= partSize % kMiB;
  uint64_t lastAddress = usableEnd - kReservedTail;
  uint64_t start = kFirstStart;
  for (int32_t k = 1; k <= count; ++k) {
    // Ends are inclusive: the last byte of the partition, with the next one starting a byte later.
    uint64_t end = start + partSize - 1;
    if (end > lastAddress) end = lastAddress;
    plan.emplace_back(start, end);
    Log(kLogDetail, "sudo parted -sm /dev/sda unit b mkpart primary %lluB %lluB",
        static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    if (end == lastAddress) {
      Log(kLogFailure,
          "Cannot create more than %d partitions since we reached the max end address %lluB ", k,
          static_cast<unsigned long long>(end));
      break;
    }
    start = end + 1;
  }
  return plan;
}

// True means that parted was started, not that it succeeded: callers must check exitCode too. It
// stays -1 when the operation is unsupported, arguments are missing, the guard refuses or the
// start fails.
bool RunParted(const Disk& disk, int32_t op, const std::vector<std::string>& args,
               int32_t& exitCode, std::string& output) {
  exitCode = -1;
  output.clear();
  std::vector<std::string> argv{programs::kParted, "-sm", disk.device};
  switch (op) {
    case kPartedMklabel:
      argv.insert(argv.end(), {"mklabel", "gpt"});
      break;
    case kPartedMkpart:
      if (args.size() < 2) {
        Log(kLogFailure, "Parted  %s expects 2 arguments. Failed to execute for %s.", "mkpart",
            disk.device.c_str());
        return false;
      }
      argv.insert(argv.end(), {"mkpart", "primary", args[0], args[1]});
      break;
    default:
      Log(kLogFailure, "Unsupported operation %d for executing 'parted' on %s.", op,
          disk.device.c_str());
      return false;
  }
  if (!MayWriteDisk(disk, disk.device, programs::kParted)) return false;
  ipc::ProgramRun parted = ipc::RunProgram(argv, ipc::kRunTool, kLogFailure,
                                           "Failed to execute 'parted' %s for %s. Error code: %d",
                                           PartedWord(op), disk.device.c_str());
  if (!parted.started) return false;
  exitCode = parted.status;
  output = parted.errors + parted.output;
  return true;
}

// False covers a refusal by the guard, a script that did not start and a non-zero status alike, so
// the caller's retry treats them the same.
bool RemoveFilesystem(const Disk& disk, int32_t volume) {
  const std::string path = PartitionLink(disk.slot, volume);
  if (!MayWritePartition(disk, volume, path, programs::kWipeScript)) return false;
  ipc::ProgramRun wipe =
      ipc::RunProgram({programs::kWipeScript, path}, ipc::kRunTool, kLogFailure,
                      "failed to remove filesystem: %s. Status: %d", path.c_str());
  if (!wipe.started) return false;
  Log(kLogProgress, "%s", wipe.output.c_str());
  return wipe.status == 0;
}

bool CreatePartitions(Disk& disk, int32_t count) {
  // The test for count below 1 comes first, so the unsigned casts never see a negative number.
  if (count < 1 || uint32_t(count) > disk.maxVolumes || uint32_t(count) < disk.minVolumes) {
    Log(kLogSerious,
        "invalid number of partitions %d for disk %s. (min,max) = (%d,%d) or num_partition is not "
        "a positive integer number.",
        count, disk.device.c_str(), static_cast<int>(disk.minVolumes),
        static_cast<int>(disk.maxVolumes));
    return false;
  }
  if (disk.sizeGiB <= 1) {
    Log(kLogFailure, "Volume size %llu is invalid", static_cast<unsigned long long>(disk.sizeGiB));
    return false;
  }
  std::vector<PartitionBounds> plan = PlanPartitions(disk.sizeGiB, count);

  int32_t exitCode = -1;
  std::string output;
  if (!RunParted(disk, kPartedMklabel, {}, exitCode, output)) return false;
  if (exitCode != 0) {
    Log(kLogSerious, "Failed to 'mklabel gpt' for %s, Exit Code: %d", disk.device.c_str(),
        exitCode);
    return false;
  }
  // The new label has replaced the old partitions, so the model drops them. Not before: a failed
  // label leaves the volumes as they were.
  disk.volumes.clear();

  int32_t created = 0;
  for (const PartitionBounds& bounds : plan) {
    // The B suffix makes parted take the number as exact bytes ("1048576B") and not in its default
    // unit.
    std::string startText = std::to_string(bounds.first) + "B";
    std::string endText = std::to_string(bounds.second) + "B";
    if (!RunParted(disk, kPartedMkpart, {startText, endText}, exitCode, output)) break;
    if (exitCode != 0) {
      Log(kLogSerious, "Failed to add partition (%s, %s) to disk %s", startText.c_str(),
          endText.c_str(), disk.device.c_str());
      break;
    }
    Log(kLogProgress, "Disk %s Partition (%s,%s) added successfully", disk.device.c_str(),
        startText.c_str(), endText.c_str());
    // Partitions on a fresh label are numbered from 1 in the order they are made, so the count so
    // far is also the volume number for the link and the wipe.
    ++created;
    // udev makes the new partition's link a moment after parted returns.
    const std::string link = PartitionLink(disk.slot, created);
    for (int attempt = 0; attempt < kWipeAttempts; ++attempt) {
      Pause(kWipeDelay);
      // While the link does not resolve, the attempt is used up without running the script.
      // Running out of attempts neither stops the remaining partitions nor changes the result.
      if (ResolveSystemPath(link).empty()) continue;
      if (RemoveFilesystem(disk, created)) break;
    }
  }
  // Also false when the plan holds fewer ranges than were asked for; partitions already made stay
  // on the disk.
  return created == count;
}

}  // namespace nk
