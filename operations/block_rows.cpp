#include "operations/block_rows.h"

#include <boost/algorithm/string/replace.hpp>

#include "host/log.h"
#include "ipc/client.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"

namespace nk {
namespace {

// Empty pieces are kept so that later columns stay in place: "a  b" split at blanks gives "a", ""
// and "b".
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::vector<BlockRow> ParseBlockRows(const std::string& text) {
  std::vector<BlockRow> rows;
  if (text.empty()) return rows;
  std::string body = text;
  // Otherwise the final newline would add a row with one empty field.
  if (body.back() == '\n') body.pop_back();
  for (const std::string& line : SplitAt(body, '\n')) {
    BlockRow row = SplitAt(line, ' ');
    // Shorter rows are kept undecoded, as the label and mount point indexes may lie past their
    // end.
    if (row.size() >= kBlockColumns) {
      boost::algorithm::replace_all(row[kColumnLabel], "\\x20", " ");
      boost::algorithm::replace_all(row[kColumnMountPoint], "\\x20", " ");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<BlockRow> ReadBlockRows(const Disk& disk) {
  ipc::ProgramRun lsblk = ipc::RunProgram(
      {programs::kLsblk, "-bnr", "-o", "TYPE,NAME,SIZE,UUID,FSTYPE,LABEL,MOUNTPOINT", disk.device},
      ipc::kRunTool, kLogFailure, "Failed to read block info for: %s. Status: %d",
      disk.device.c_str());
  if (!lsblk.started) return {};
  if (lsblk.status != 0) {
    Log(kLogFailure, "Failed to extract block info for: %s. Error code: %d", disk.device.c_str(),
        lsblk.status);
    return {};
  }
  return ParseBlockRows(lsblk.output);
}

}  // namespace nk
