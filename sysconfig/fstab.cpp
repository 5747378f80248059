// /etc/fstab and the kernel's mount table.
#include <mntent.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "host/log.h"
#include "host/system_paths.h"
#include "sysconfig/config_parsers.h"
#include "sysconfig/reconcile.h"
#include "sysconfig/system_config.h"
#include "sysconfig/value_checks.h"

namespace nk {
namespace {

// Builds the list of mounts from the kernel's mount table and fstab, merges it into the model and
// rewrites fstab from a list. GetMounts fills its records from the table first; MatchFstabLine
// then adds the fstab text to the record with the same mount point. ReconcileMounts merges such a
// fresh list into the mounts member, which HasFstabEntry searches. Access to fstab goes through
// RunFstabScript, one script run per step. The mountsRead flag ties reading to writing: WriteFstab
// refuses to work unless the last GetMounts read both sources.
constexpr const char kFstab[] = "/etc/fstab";
// WriteFstab collects the new lines under this name and asks for the rename onto fstab as its last
// step.
constexpr const char kFstabTemporary[] = "/etc/fstab.nk";

// A dump or pass field: decimal digits only.
bool ParseNumber(const std::string& word, int32_t& value) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
  value = static_cast<int32_t>(std::strtol(word.c_str(), nullptr, 10));
  return true;
}

// One field with the escapes that the mount table and the fstab script use
// for a blank, a tab and a backslash undone. Any other backslash (another
// octal code, "\\", a lone one) is read differently by the C library and
// by mount, and a line feed could not be written back: false for those, and
// the line stays the administrator's.
bool DecodeField(const std::string& field, std::string& decoded) {
  decoded.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      decoded += field[i];
      continue;
    }
    std::string code = field.substr(i + 1, 3);
    if (code == "040") {
      decoded += ' ';
    } else if (code == "011") {
      decoded += '\t';
    } else if (code == "134") {
      decoded += '\\';
    } else {
      return false;
    }
    i += 3;
  }
  return true;
}

// The line's fields split at blanks and tabs.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t position = 0;
  while (true) {
    position = line.find_first_not_of(" \t", position);
    if (position == std::string::npos) break;
    size_t end = line.find_first_of(" \t", position);
    fields.push_back(line.substr(position, end - position));
    position = end;
  }
  return fields;
}

}  // namespace

bool ParseFstabLine(const std::string& text, FstabEntry& out) {
  // A file saved with CRLF line ends: the carriage return is no part of the
  // entry.
  const std::string line =
      !text.empty() && text.back() == '\r' ? text.substr(0, text.size() - 1) : text;
  for (char c : line) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  std::vector<std::string> fields = SplitFields(line);
  if (fields.size() < 4 || fields.size() > 6 || fields[0][0] == '#') return false;
  FstabEntry entry;
  if (!DecodeField(fields[0], entry.device) || !DecodeField(fields[1], entry.mountPath) ||
      !DecodeField(fields[2], entry.type) || !DecodeField(fields[3], entry.options)) {
    return false;
  }
  entry.fieldCount = static_cast<int>(fields.size());
  if (fields.size() > 4 && !ParseNumber(fields[4], entry.frequency)) return false;
  if (fields.size() > 5 && !ParseNumber(fields[5], entry.passno)) return false;
  out = entry;
  return true;
}

Mount* MatchFstabLine(const std::string& line, std::vector<Mount>& mounts) {
  FstabEntry entry;
  if (!ParseFstabLine(line, entry)) return nullptr;
  Mount* match = nullptr;
  for (Mount& m : mounts) {
    if (m.mountPath == entry.mountPath) {
      match = &m;
      break;
    }
  }
  if (match == nullptr) return nullptr;
  match->fstabEntry = true;
  match->fstabDevice = entry.device;
  match->fstabOptions = entry.options;
  // The mount table always shows 0 0; the fstab line knows the real values.
  if (entry.fieldCount > 4) match->frequency = entry.frequency;
  if (entry.fieldCount > 5) match->passno = entry.passno;
  return match;
}

std::string DescribeMount(const Mount& m) {
  std::ostringstream text;
  text << "Partition: " << m.device << ", mount path: " << m.mountPath << ", type: " << m.type
       << ", opts: " << m.options << ", frequency: " << m.frequency << ", passno: " << m.passno
       << ", mount state: " << static_cast<int>(m.state)
       << ", fstab entry: " << (m.fstabEntry ? 1 : 0) << ", fstab device: " << m.fstabDevice
       << ", fstab opts: " << m.fstabOptions;
  return text.str();
}

bool CSystemConfig::GetMounts(std::vector<Mount>& out) {
  bool tableRead = false;
  std::string table = SystemPath("/proc/mounts");
  if (FILE* handle = setmntent(table.c_str(), "r")) {
    out.clear();
    struct mntent entry;
    char buffer[4096];
    while (getmntent_r(handle, &entry, buffer, sizeof buffer) != nullptr) {
      Mount m;
      m.device = entry.mnt_fsname;
      m.mountPath = entry.mnt_dir;
      m.type = entry.mnt_type;
      m.options = entry.mnt_opts;
      m.frequency = entry.mnt_freq;
      m.passno = entry.mnt_passno;
      Log(kLogDetail, "Adding an entry to mountdata: device %s, directory %s, options %s.",
          m.device.c_str(), m.mountPath.c_str(), m.options.c_str());
      out.push_back(m);
    }
    endmntent(handle);
    tableRead = true;
  }
  std::vector<FstabEntry> entries;
  bool fstabRead = RunFstabScript(kFstabRead, {}, [&out, &entries](const std::string& line) {
    FstabEntry entry;
    if (ParseFstabLine(line, entry)) entries.push_back(entry);
    if (const Mount* m = MatchFstabLine(line, out)) {
      Log(kLogDetail, "Inspecting mountdata: %s.", DescribeMount(*m).c_str());
      Log(kLogDetail,
          "Updated mountdata with matching fstab entry: fsdevice %s, fsdirectory %s, fsoptions "
          "%s.",
          m->fstabDevice.c_str(), m->mountPath.c_str(), m->fstabOptions.c_str());
    }
    return true;
  });
  mountsRead = tableRead && fstabRead;
  if (fstabRead) fstabEntries.swap(entries);
  if (fstabRead) {
    // A reading, not a change: whether the mounts changed is the
    // reconciliation's to say.
    Log(kLogDetail, "Mount table and fstab read: %zu mounts.", out.size());
    return true;
  }
  return tableRead;
}

bool CSystemConfig::ReconcileMounts(std::vector<Mount>& fresh) {
  // One mount: the same device, mount point and type.
  return Reconcile(mounts, fresh, [&fresh](Mount& m) {
    const Mount* first = nullptr;
    for (Mount& f : fresh) {
      if (f.device == m.device && f.mountPath == m.mountPath && f.type == m.type) {
        f.state = kUnchanged;
        m.state = kUnchanged;
        if (first == nullptr) first = &f;
      }
    }
    // The mount is the same, its fstab line may not be: what fstab says now
    // replaces what it said, so that no later write puts back a line that is
    // gone, or decides on a line that is no longer there.
    if (first != nullptr) {
      m.fstabEntry = first->fstabEntry;
      m.fstabDevice = first->fstabDevice;
      m.fstabOptions = first->fstabOptions;
      m.frequency = first->frequency;
      m.passno = first->passno;
    }
    return false;
  });
}

bool CSystemConfig::RefreshMounts() {
  std::vector<Mount> fresh;
  GetMounts(fresh);
  if (!mountsRead) {
    Log(kLogDetail, "Mount table or fstab not read; keeping the known mounts");
    return false;
  }
  bool changed = ReconcileMounts(fresh);
  if (changed) Log(kLogProgress, "Mounts updated: %zu mounts now.", mounts.size());
  return changed;
}

bool CSystemConfig::HasFstabEntry(const Mount& m) const {
  // A record read from the system carries the mount table's device; the line
  // in fstab may name the filesystem differently (LABEL=..., or the source
  // directory of a bind mount), so the fstab text counts as well.
  for (const Mount& known : mounts) {
    if (!known.fstabEntry || !SamePath(known.mountPath, m.mountPath)) continue;
    if (SamePath(known.device, m.device) || SamePath(known.fstabDevice, m.device)) return true;
  }
  return false;
}

bool CSystemConfig::WriteFstab(const std::vector<Mount>& list,
                               const std::vector<std::string>& withdrawn) {
  if (!mountsRead) {
    Log(kLogFailure,
        "Refusing to rewrite %s: the last reading of the mount table and fstab did not succeed",
        kFstab);
    return false;
  }
  for (const Mount& m : list) {
    if (!m.fstabEntry || m.state == kDeleted) continue;
    const std::string& device = m.fstabDevice.empty() ? m.device : m.fstabDevice;
    const std::string& options = m.fstabOptions.empty() ? m.options : m.fstabOptions;
    if (!CheckConfigValue(device, kNoLineBreaks, "fstab device", m.mountPath) ||
        !CheckConfigValue(m.mountPath, kNoLineBreaks, "fstab mount point", m.mountPath) ||
        !CheckConfigValue(m.type, kNoLineBreaks, "fstab type", m.mountPath) ||
        !CheckConfigValue(options, kNoLineBreaks, "fstab options", m.mountPath)) {
      return false;
    }
  }
  for (const std::string& path : withdrawn) {
    if (!CheckConfigValue(path, kNoLineBreaks, "withdrawn fstab mount point", path)) return false;
  }
  if (!RunFstabScript(kFstabCreate, {})) return false;
  Log(kLogDetail, "Created a temporary fstab.nk");
  for (const std::string& path : withdrawn) {
    if (!RunFstabScript(kFstabWithdraw, {path})) return false;
  }
  for (const Mount& m : list) {
    if (!m.fstabEntry || m.state == kDeleted) continue;
    std::vector<std::string> args{kFstabTemporary,
                                  m.fstabDevice.empty() ? m.device : m.fstabDevice,
                                  m.mountPath,
                                  m.type,
                                  m.fstabOptions.empty() ? m.options : m.fstabOptions,
                                  std::to_string(m.frequency),
                                  std::to_string(m.passno)};
    if (!RunFstabScript(kFstabAddEntry, args)) {
      Log(kLogFailure, "Failed to add an entry to fstab for partition %s ", m.device.c_str());
      return false;
    }
    Log(kLogProgress, "Successfully added an entry to fstab for partition %s ", m.device.c_str());
  }
  return RunFstabScript(kFstabRename, {kFstabTemporary, kFstab});
}

}  // namespace nk
