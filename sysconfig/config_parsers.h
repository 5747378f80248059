// Readers of the system's configuration texts: text in, records out. They run
// no program, so they are tested on their own; the members of CSystemConfig
// feed them the output of the helper scripts and tools.
#ifndef NK_SYSCONFIG_CONFIG_PARSERS_H
#define NK_SYSCONFIG_CONFIG_PARSERS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sysconfig/active_target.h"
#include "sysconfig/configured_target.h"
#include "sysconfig/fstab_entry.h"
#include "sysconfig/ini_section.h"
#include "sysconfig/mount.h"
#include "sysconfig/nfs_export.h"
#include "sysconfig/system_config.h"

namespace nk {

// ---- fstab ----
// An fstab line the module reads as an entry: four to six fields split at
// blanks and tabs, the first not starting with "#", dump and pass (when
// present) decimal, and no escape in the first four fields but \040 (blank),
// \011 (tab) and \134 (backslash), which are decoded as the C library
// decodes the mount table. Every other line (a comment, a blank line, three
// fields, a control character but a tab, another escape) is false: the
// module leaves such a line to the administrator, and the fstab script
// copies it unchanged. A carriage return that ends the line (a file saved
// with CRLF line ends) is no part of the entry.
bool ParseFstabLine(const std::string& line, FstabEntry& out);
// Applies one fstab line to the first record of mounts whose mount point is
// the line's decoded mount point: sets fstabEntry, fstabDevice and
// fstabOptions (decoded), and the dump and pass fields when the line has
// them. Returns that record, or nullptr when ParseFstabLine refuses the line
// or no record matches.
Mount* MatchFstabLine(const std::string& line, std::vector<Mount>& mounts);
// One-line rendering of a record for the log.
std::string DescribeMount(const Mount& m);

// ---- smb.conf ----
// Sections of an INI text in order, as Samba reads them, with a "global"
// section added at the end when there is none. Names are held in the forms
// below, so that every reader of the model compares them exactly: a section
// named twice is one section (at its first place), a parameter set twice is
// one entry (at its first place, with the last value), values have their
// white space runs as one blank; settings before the first header are
// global ones. Throws boost::property_tree::ini_parser::ini_parser_error on a
// text the INI reader rejects.
std::vector<IniSection> ParseSambaConfig(const std::string& text);
// A section name as the model holds it: "global" for any spelling of
// "global" or "globals" (case and white space do not count), otherwise the
// name in lower case with each run of white space as one blank.
std::string SambaSectionName(const std::string& name);
// A parameter name as the model holds it: the module's own name ("path",
// "valid users", "level2 oplocks", ...) when the name equals it apart from
// case and white space, otherwise the name in lower case with each run of
// white space as one blank.
std::string SambaParameterName(const std::string& name);
// One "readcomments" line, NUMBER ":" TEXT, into the table (the first comment
// of a number wins). False for a line without ":".
bool ParseCommentLine(const std::string& line, std::map<int32_t, std::string>& comments);

// ---- /etc/exports ----
// The paths of an exports file as exportfs reads them, in file order: the
// first word of each line (a line continued with a final backslash is one
// line with the next), without its quotes and with its octal escapes
// ("\040") decoded. Comments and blank lines name none.
std::vector<std::string> ParseExportsFilePaths(const std::string& text);

// ---- exportfs -v ----
// Adds the clients of every readable line of the listing to out.
void ParseExportfsListing(const std::string& text, std::map<std::string, NfsExport>& out);

// ---- tgt ----
// Targets of a tgt-admin -s listing, appended to out in listing order. The
// ACL is every line of the target's "ACL information:" (initiator addresses
// and names, or ALL), joined with ",".
void ParseTgtAdminShow(const std::string& text, std::vector<ActiveTarget>& out);
// A line of the targets configuration as tgt-admin reads it: the text before
// an unescaped "#" (a comment runs to the end of the line), without the
// blanks before the comment.
std::string TgtLineCode(const std::string& line);
// Keeps the lines of a configuration listing that lie outside target blocks,
// comments and directives (include, default-driver) among them. A block
// starts with a line whose text begins with "<target " (blanks before it
// allowed) and ends with the line holding "</target>"; comments are neither.
class CNonTargetFilter {
 public:
  bool operator()(const std::string& line);
  std::vector<std::string> kept;

 private:
  bool inTarget_ = false;
};
// A "key=value" line of the configuration listing (its comment left out);
// false when it has no "=".
bool ParseTgtSetting(const std::string& line, StringPairs& out);
// The targets of a targets configuration text with their backing-store and
// direct-store paths, appended to targets, and the file patterns of its
// include lines ("include PATTERN", "<<include PATTERN>>"), appended to
// includes.
void ParseTargetsConfiguration(const std::string& text, std::vector<ConfiguredTarget>& targets,
                               std::vector<std::string>& includes);

}  // namespace nk

#endif
