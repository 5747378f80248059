/*
 * Asks blkid for a partition's filesystem type, label and UUID and turns the answer into a
 * FilesystemProbe. ProbeFilesystem runs the program and sorts its exit status; ParseProbeListing
 * reads the KEY=value lines and unescapes the values. The return value tells whether an answer
 * came, not whether a filesystem exists.
 */
#include "operations/filesystem_probe.h"

#include <vector>

#include "host/log.h"
#include "ipc/client.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"

namespace nk {
namespace {

// blkid's exit code when it identified nothing on the device.
constexpr int32_t kProbeFoundNothing = 2;

std::string Unescape(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  return text;
}

}  // namespace

FilesystemProbe ParseProbeListing(const std::string& text) {
  FilesystemProbe result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = Unescape(line.substr(equals + 1));
    if (key == "TYPE") {
      result.type = value;
    } else if (key == "LABEL") {
      result.label = value;
    } else if (key == "UUID") {
      result.uuid = value;
    }
  }
  return result;
}

bool ProbeFilesystem(const std::string& partition, FilesystemProbe& result) {
  result = FilesystemProbe();
  std::vector<std::string> argv{programs::kBlkid, "-p", "-o", "export", partition};
  ipc::ProgramRun blkid =
      ipc::RunProgram(argv, ipc::kRunTool, kLogFailure, "Failed to execute '%s'. Error code: %d",
                      ipc::JoinCommand(argv).c_str());
  if (!blkid.started) return false;
  // True with result still empty: the partition has no recognised filesystem, which callers must
  // keep apart from false, where nothing is known.
  if (blkid.status == kProbeFoundNothing) return true;
  if (blkid.status != 0) {
    Log(kLogFailure, "Cannot probe %s for a filesystem. Error code: %d - %s", partition.c_str(),
        blkid.status, blkid.errors.c_str());
    return false;
  }
  result = ParseProbeListing(blkid.output);
  return true;
}

bool IsLabelledExt4(const std::string& fsType, const std::string& label) {
  return !label.empty() && fsType.find("ext4") != std::string::npos;
}

}  // namespace nk
