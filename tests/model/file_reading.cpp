/*
 * Splits the text of fstab, smb.conf, exports and targets.conf into lines and decides for each
 * line whether the module owns it, collecting the entries it declares on the way. ReadSmb and
 * ReadExports first group continued lines with Continued, keep each group as written through
 * JoinGroup and parse the text from JoinContinued; ReadFstab and ReadTargets take one physical
 * line at a time. The lines stay in file order, so ForeignLines can pick out the administrator's
 * in sequence. Calls share nothing but constant patterns.
 */
#include "tests/model/file_reading.h"

#include <cctype>
#include <cstring>
#include <regex>
#include <sstream>

#include "tests/support/text_words.h"

namespace nk {
namespace testing {
namespace {

std::string Trim(const std::string& text) {
  return TrimBlanks(text, " \t\r");
}

bool CommentOrBlank(const std::string& line, const char* marks) {
  size_t first = line.find_first_not_of(" \t\r");
  return first == std::string::npos || std::strchr(marks, line[first]) != nullptr;
}

bool Blank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Physical lines grouped into logical ones: a line whose last non-blank
// character is a backslash goes on in the next.
std::vector<std::vector<std::string>> Continued(const std::vector<std::string>& physical,
                                                bool trailingBlanks) {
  // The looser pattern serves ReadSmb, where blanks may follow the backslash; ReadExports asks for
  // the backslash as the very last character.
  static const std::regex continued(R"(\\[ \t]*$)");
  static const std::regex strict(R"(\\$)");
  std::vector<std::vector<std::string>> groups;
  for (size_t i = 0; i < physical.size();) {
    std::vector<std::string> group{physical[i]};
    // The bound on i lets a backslash on the file's last line end its group instead of reading
    // past the vector. Three lines of which the first two are continued form one group and leave i
    // at 3.
    while (std::regex_search(physical[i], trailingBlanks ? continued : strict) &&
           i + 1 < physical.size()) {
      ++i;
      group.push_back(physical[i]);
    }
    groups.push_back(group);
    ++i;
  }
  return groups;
}

std::string JoinGroup(const std::vector<std::string>& group, const char* separator) {
  std::string text;
  for (size_t i = 0; i < group.size(); ++i) {
    if (i > 0) text += separator;
    text += group[i];
  }
  return text;
}

// The logical line's content: each backslash and line break removed, the
// continuation's leading blanks dropped.
std::string JoinContinued(const std::vector<std::string>& group) {
  std::string text;
  for (size_t i = 0; i < group.size(); ++i) {
    std::string piece = i == 0 ? group[i] : Trim(group[i]);
    if (i + 1 < group.size()) {
      // Each piece but the last was matched by Continued, so there is a backslash to find; cutting
      // at the last one also drops blanks after it. "a = Public \" followed by "  files" becomes
      // "a = Public  files", with two blanks.
      piece = piece.substr(0, piece.find_last_of('\\'));
      piece += ' ';
    }
    text += piece;
  }
  return text;
}

}  // namespace

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> SplitLines(const std::string& text, bool* finalNewline) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A line feed ends a line rather than starting one: "a\n\nb" gives "a", "" and "b", while "a\n"
  // gives "a" alone. Carriage returns stay in the line.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (finalNewline != nullptr) *finalNewline = text.empty() || text.back() == '\n';
  return lines;
}

std::vector<std::string> ForeignLines(const std::vector<FileLine>& lines) {
  std::vector<std::string> foreign;
  for (const FileLine& line : lines) {
    if (!line.owned && !line.ignored) foreign.push_back(line.text);
  }
  return foreign;
}

std::string DecodeOctal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto digit = [&](size_t k) { return std::isdigit(static_cast<unsigned char>(text[k])) != 0; };
    // The length test keeps the three digit lookups inside the text, so a backslash close to the
    // end is copied as it stands. In "cam\040archive" the digits 040 give 32, a blank, and i moves
    // past all four characters.
    if (text[i] == '\\' && i + 3 < text.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

FstabReading ReadFstab(const std::string& text) {
  // Both alternatives are anchored at the end: /mnt/zorv/3.1 and /nfs3.1 are the module's, while
  // /mnt/zorv/backup stays the administrator's.
  static const std::regex owned(R"(^/mnt/zorv/\d+\.\d+$|^/nfs\d+\.\d+$)");
  FstabReading reading;
  for (const std::string& line : SplitLines(text)) {
    FileLine l{line, false, false};
    std::vector<std::string> words = SplitWords(line);
    if (!CommentOrBlank(line, "#") && words.size() >= 2) {
      FstabEntry e;
      e.device = words[0];
      e.mountPoint = DecodeOctal(words[1]);
      while (e.mountPoint.size() > 1 && e.mountPoint.back() == '/') e.mountPoint.pop_back();
      if (words.size() > 2) e.type = words[2];
      if (words.size() > 3) e.options = words[3];
      // Tested on the decoded path without trailing slashes, so /mnt/zorv/3.1/ is owned too.
      l.owned = std::regex_search(e.mountPoint, owned);
      reading.entries.push_back(e);
    }
    reading.lines.push_back(l);
  }
  return reading;
}

bool IsModuleShareName(const std::string& name) {
  static const std::regex share(R"(^disk\d+\.\d+$)");
  return std::regex_search(Lower(name), share);
}

std::string SmbSection::Value(const std::string& key) const {
  std::string value;
  for (const auto& setting : settings) {
    // There is no early exit, so a later setting replaces an earlier one. key must be lower case,
    // as ReadSmb stores it.
    if (setting.first == key) value = setting.second;
  }
  return value;
}

SmbReading ReadSmb(const std::string& text) {
  static const std::regex header(R"(^\s*\[([^\]]*)\])");
  SmbReading reading;
  // Carries the owner from a section's header down to its settings. Settings before the first
  // header are foreign and go into no section.
  bool inOwned = false;
  for (const std::vector<std::string>& group : Continued(SplitLines(text), true)) {
    FileLine l{JoinGroup(group, "\n"), false, false};
    const std::string& first = group[0];
    std::smatch match;
    if (std::regex_search(first, match, header)) {
      SmbSection section;
      section.name = Trim(match[1]);
      inOwned = Lower(section.name) == "global" || IsModuleShareName(section.name);
      l.owned = inOwned;
      reading.sections.push_back(section);
    } else if (Blank(first)) {
      // Blank lines go with whichever section ends up before them when a
      // section is added or dropped: no line of anybody's.
      l.ignored = true;
    } else if (!CommentOrBlank(first, "#;")) {
      std::string joined = JoinContinued(group);
      size_t equals = joined.find('=');
      std::string key = equals == std::string::npos ? "" : Lower(Trim(joined.substr(0, equals)));
      if (!reading.sections.empty() && !key.empty()) {
        reading.sections.back().settings.push_back({key, Trim(joined.substr(equals + 1))});
      }
      // An include line stays the administrator's even inside [global]. Comments do not get here
      // and stay foreign in owned sections too.
      l.owned = inOwned && key != "include";
    }
    reading.lines.push_back(l);
  }
  return reading;
}

ExportsReading ReadExports(const std::string& text) {
  static const std::regex owned(R"(^/nfs\d+\.\d+$)");
  ExportsReading reading;
  for (const std::vector<std::string>& group : Continued(SplitLines(text), false)) {
    FileLine l{JoinGroup(group, "\n"), false, false};
    std::string joined = JoinContinued(group);
    // Cut after joining, so a "#" also removes the continuation lines behind it.
    joined = joined.substr(0, joined.find('#'));
    std::string rest = Trim(joined);
    if (!rest.empty()) {
      ExportEntry e;
      std::vector<std::string> words;
      if (rest[0] == '"') {
        size_t close = rest.find('"', 1);
        // Without a closing quote the rest of the line is the path and no client words remain.
        e.path = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        words = SplitWords(close == std::string::npos ? "" : rest.substr(close + 1));
      } else {
        words = SplitWords(rest);
        e.path = words[0];
        words.erase(words.begin());
      }
      e.path = DecodeOctal(e.path);
      while (e.path.size() > 1 && e.path.back() == '/') e.path.pop_back();
      for (const std::string& w : words) {
        if (w[0] == '-') continue;  // default options for the clients after it
        std::string host = w.substr(0, w.find('('));
        e.hosts.push_back(host.empty() ? "*" : host);
      }
      if (e.hosts.empty()) e.hosts.push_back("*");
      l.owned = std::regex_search(e.path, owned);
      reading.entries.push_back(e);
    }
    reading.lines.push_back(l);
  }
  return reading;
}

bool IsModuleTargetName(const std::string& name) {
  // 22 is the length of the prefix and must change with it; a shorter name compares unequal.
  return name.compare(0, 22, "iqn.vozizoduvivod:disk") == 0;
}

TargetsReading ReadTargets(const std::string& text) {
  static const std::regex start(R"(<target\s+([^>]*)>)");
  static const std::regex parameter(R"(^\s*([^\s#<=]+)\s*=(.*)$)");
  static const std::regex directive(
      R"(^(include|default-driver|ignore-errors|control-port|isns.*|incomingdiscoveryuser|outgoingdiscoveryuser)$)",
      std::regex::icase);
  TargetsReading reading;
  bool inBlock = false;
  bool blockOwned = false;
  for (const std::string& line : SplitLines(text)) {
    FileLine l{line, false, false};
    bool comment = CommentOrBlank(line, "#");
    std::smatch match;
    // Comments are ruled out first, or a target tag mentioned in one would open a block and claim
    // the lines after it.
    if (!inBlock && !comment && std::regex_search(line, match, start)) {
      TargetBlock block;
      block.name = Trim(match[1]);
      blockOwned = IsModuleTargetName(block.name);
      reading.blocks.push_back(block);
      inBlock = line.find("</target>") == std::string::npos;
      l.owned = blockOwned;
    } else if (inBlock) {
      l.owned = blockOwned;
      if (line.find("</target>") != std::string::npos) {
        inBlock = false;
      } else if (!comment) {
        std::vector<std::string> words = SplitWords(line);
        std::string key = words[0];
        // Taking the last word covers both "backing-store /dev/x" and "backing-store = /dev/x".
        std::string value = words.size() > 1 ? words.back() : "";
        if (!key.empty() && key.back() == '=') key.pop_back();
        if (key == "backing-store" || key == "direct-store") {
          reading.blocks.back().stores.push_back(value);
        }
        if (key == "initiator-address") reading.blocks.back().initiators.push_back(value);
      }
    } else if (!comment && std::regex_search(line, match, parameter) &&
               !std::regex_search(std::string(match[1]), directive)) {
      l.owned = true;
      reading.parameters.push_back({match[1], Trim(match[2])});
    }
    reading.lines.push_back(l);
  }
  return reading;
}

}  // namespace testing
}  // namespace nk
