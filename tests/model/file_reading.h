// The model test's own reading of the system files, written apart from the
// module's parsers: what each line is, who owns it, and what it grants.
#ifndef NK_TESTS_MODEL_FILE_READING_H
#define NK_TESTS_MODEL_FILE_READING_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nk {
namespace testing {

// One line of a file, or a line and the lines that continue it (text holds
// them joined with "\n", as they stand).
struct FileLine {
  std::string text;
  bool owned = false;    // the module's: rewritten as its model needs
  bool ignored = false;  // neither (a blank line of smb.conf)
};

// The physical lines; finalNewline tells whether the last one ends with "\n".
std::vector<std::string> SplitLines(const std::string& text, bool* finalNewline = nullptr);
// The lines nobody but the administrator owns, in order.
std::vector<std::string> ForeignLines(const std::vector<FileLine>& lines);

// ---- fstab ----
struct FstabEntry {
  std::string device;      // as written (escaped)
  std::string mountPoint;  // decoded, without trailing "/"
  std::string type;
  std::string options;
};
struct FstabReading {
  std::vector<FileLine> lines;
  std::vector<FstabEntry> entries;
};
FstabReading ReadFstab(const std::string& text);
// fstab's octal escapes decoded.
std::string DecodeOctal(const std::string& text);

// ---- smb.conf ----
struct SmbSection {
  std::string name;                                           // as written
  std::vector<std::pair<std::string, std::string>> settings;  // key lower-cased, in file order
  // The value of the last setting of key (Samba's reading), empty when none.
  std::string Value(const std::string& key) const;
};
struct SmbReading {
  std::vector<FileLine> lines;
  std::vector<SmbSection> sections;
};
SmbReading ReadSmb(const std::string& text);
bool IsModuleShareName(const std::string& name);  // disk<slot>.<volume>, any case
std::string Lower(const std::string& text);

// ---- exports ----
struct ExportEntry {
  std::string path;  // unquoted, decoded
  std::vector<std::string> hosts;
};
struct ExportsReading {
  std::vector<FileLine> lines;
  std::vector<ExportEntry> entries;
};
ExportsReading ReadExports(const std::string& text);

// ---- targets.conf ----
struct TargetBlock {
  std::string name;
  std::vector<std::string> stores;
  std::vector<std::string> initiators;
};
struct TargetsReading {
  std::vector<FileLine> lines;
  std::vector<TargetBlock> blocks;
  std::vector<std::pair<std::string, std::string>> parameters;  // global key=value lines
};
TargetsReading ReadTargets(const std::string& text);
bool IsModuleTargetName(const std::string& name);

}  // namespace testing
}  // namespace nk

#endif
