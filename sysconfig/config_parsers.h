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
#include "sysconfig/ini_section.h"
#include "sysconfig/mount.h"
#include "sysconfig/nfs_export.h"
#include "sysconfig/system_config.h"

namespace nk {

// ---- fstab ----
// Applies one fstab line to the first record of mounts with the same mount
// point: sets fstabEntry, fstabDevice and fstabOptions, and the dump and pass
// fields when the line has them. Returns that record, or nullptr when the line
// has fewer than four fields or no record matches.
Mount* MatchFstabLine(const std::string& line, std::vector<Mount>& mounts);
// One-line rendering of a record for the log.
std::string DescribeMount(const Mount& m);

// ---- smb.conf ----
// Sections of an INI text in order, with a "global" section added when there
// is none. Throws boost::property_tree::ini_parser::ini_parser_error on a text
// the INI reader rejects.
std::vector<IniSection> ParseSambaConfig(const std::string& text);
// One "readcomments" line, NUMBER ":" TEXT, into the table (the first comment
// of a number wins). False for a line without ":".
bool ParseCommentLine(const std::string& line, std::map<int32_t, std::string>& comments);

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
