/*
 * Runs smartctl on the disk in a slot, turns its JSON into a HealthReading and weighs that reading
 * against an earlier one. ReadDiskHealth hands the program's output to ParseSmartctlJson;
 * JudgeHealth gets the earlier reading from its caller, since nothing is stored here between
 * calls. An unreported count travels through all steps as -1, so it is neither printed as a figure
 * nor taken for a rise.
 */
#include "operations/disk_health.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ipc/client.h"
#include "ipc/program_names.h"
#include "ipc/program_run.h"
#include "operations/volume_names.h"

namespace nk {
namespace {

using boost::property_tree::ptree;

// The ATA attributes the module watches, by their numbers.
constexpr int kReallocatedSectors = 5;
constexpr int kPendingSectors = 197;
constexpr int kOfflineUncorrectable = 198;
// An NVMe disk has used up its rated endurance at this percentage.
constexpr int64_t kWornOut = 100;

// A missing path, a value that does not convert and a negative number all come back as -1, so
// callers need to test only the sign.
int64_t Count(const ptree& tree, const char* path) {
  boost::optional<int64_t> value = tree.get_optional<int64_t>(path);
  return value && *value >= 0 ? *value : -1;
}

// An entry of severity "error" wins over earlier entries of other severities, whose first
// non-empty text is the fallback. An error entry without text ends the search with an empty
// string, which the parser replaces with its own phrase.
std::string FirstError(const ptree& tree) {
  boost::optional<const ptree&> messages = tree.get_child_optional("smartctl.messages");
  if (!messages) return std::string();
  std::string first;
  for (const auto& message : *messages) {
    std::string text = message.second.get<std::string>("string", "");
    if (message.second.get<std::string>("severity", "") == "error") return text;
    if (first.empty()) first = text;
  }
  return first;
}

std::string Hex(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%02" PRIx64, static_cast<uint64_t>(value));
  return text;
}

// A count that grew (or, with no reading before, one that is above 0 when
// any is too many).
void Grown(const char* what, int64_t before, int64_t now, std::vector<std::string>& findings) {
  // An unknown earlier count is taken as 0: -1 then 3 gives "grew from 0 to 3", while 3 then 3, or
  // 5 then 2, adds nothing.
  if (now < 0 || now <= (before < 0 ? 0 : before)) return;
  findings.push_back(std::string(what) + " grew from " + std::to_string(before < 0 ? 0 : before) +
                     " to " + std::to_string(now));
}

}  // namespace

HealthReading ParseSmartctlJson(const std::string& text) {
  HealthReading reading;
  ptree tree;
  try {
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
  } catch (const boost::property_tree::ptree_error&) {
    reading.why = text.empty() ? "smartctl printed nothing" : "smartctl's output is no JSON";
    return reading;
  }
  reading.serial = tree.get<std::string>("serial_number", "");
  reading.model = tree.get<std::string>("model_name", "");
  reading.nvme = tree.get<std::string>("device.protocol", "") == "NVMe";
  boost::optional<bool> passed;
  try {
    passed = tree.get_optional<bool>("smart_status.passed");
  } catch (const boost::property_tree::ptree_error&) {
    passed = boost::none;
  }
  // Serial, model and protocol are already filled in at this point, so an unavailable reading can
  // still carry them; its counts all stay -1.
  if (!passed) {
    reading.why = FirstError(tree);
    if (reading.why.empty()) reading.why = "the disk gives no SMART health assessment";
    return reading;
  }
  reading.available = true;
  reading.passed = *passed;
  if (auto table = tree.get_child_optional("ata_smart_attributes.table")) {
    for (const auto& attribute : *table) {
      int id = attribute.second.get<int>("id", 0);
      int64_t raw = Count(attribute.second, "raw.value");
      if (id == kReallocatedSectors) reading.reallocated = raw;
      if (id == kPendingSectors) reading.pending = raw;
      if (id == kOfflineUncorrectable) reading.uncorrectable = raw;
    }
  }
  // The SCSI figure is used only where the ATA table gave no count.
  if (reading.reallocated < 0) reading.reallocated = Count(tree, "scsi_grown_defect_list");
  if (tree.get_child_optional("nvme_smart_health_information_log")) {
    reading.criticalWarning = Count(tree, "nvme_smart_health_information_log.critical_warning");
    reading.percentageUsed = Count(tree, "nvme_smart_health_information_log.percentage_used");
    reading.mediaErrors = Count(tree, "nvme_smart_health_information_log.media_errors");
  }
  return reading;
}

std::string HealthFigures(const HealthReading& reading) {
  std::string text;
  auto add = [&text](const std::string& figure) { text += (text.empty() ? "" : ", ") + figure; };
  if (reading.reallocated >= 0) add("reallocated " + std::to_string(reading.reallocated));
  if (reading.pending >= 0) add("pending " + std::to_string(reading.pending));
  if (reading.uncorrectable >= 0) {
    add("offline uncorrectable " + std::to_string(reading.uncorrectable));
  }
  if (reading.criticalWarning >= 0) add("critical warning " + Hex(reading.criticalWarning));
  if (reading.percentageUsed >= 0) {
    add("percentage used " + std::to_string(reading.percentageUsed) + "%");
  }
  if (reading.mediaErrors >= 0) add("media errors " + std::to_string(reading.mediaErrors));
  return text;
}

HealthVerdict JudgeHealth(const HealthReading* before, const HealthReading& now) {
  HealthVerdict verdict;
  if (!now.available) return verdict;
  const HealthReading none;
  // With no usable earlier reading, last refers to a default one whose counts are all -1; none has
  // to live as long as that reference.
  const HealthReading& last = before != nullptr && before->available ? *before : none;
  // The assessment and the critical warning are judged on the present reading alone, so their
  // findings return with each reading while the condition lasts; the growth checks below speak
  // once per rise.
  if (!now.passed) {
    verdict.failing = true;
    verdict.findings.push_back("the overall assessment is FAILED");
  }
  if (now.criticalWarning > 0) {
    verdict.failing = true;
    verdict.findings.push_back("NVMe critical warning " + Hex(now.criticalWarning));
  }
  Grown("pending sectors", last.pending, now.pending, verdict.findings);
  Grown("offline uncorrectable sectors", last.uncorrectable, now.uncorrectable, verdict.findings);
  // Most disks carry a few reallocated sectors for years: only a count that
  // grows while the module watches is news.
  if (last.reallocated >= 0) {
    Grown("reallocated sectors", last.reallocated, now.reallocated, verdict.findings);
  }
  Grown("media errors", last.mediaErrors, now.mediaErrors, verdict.findings);
  // Only the crossing is reported: 99 then 100 adds a finding, 100 then 101 does not. An unknown
  // earlier value is -1, so a first reading at 100 is reported too.
  if (now.percentageUsed >= kWornOut && last.percentageUsed < kWornOut) {
    verdict.findings.push_back("percentage used reached " + std::to_string(now.percentageUsed) +
                               "%");
  }
  // Unlike the findings, this follows present levels: pending 3 then 3 adds no finding but still
  // counts as worn. Reallocated sectors are the exception and count only in a reading where they
  // rose.
  verdict.worn = now.pending > 0 || now.uncorrectable > 0 || now.mediaErrors > 0 ||
                 now.percentageUsed >= kWornOut ||
                 (last.reallocated >= 0 && now.reallocated > last.reallocated);
  return verdict;
}

HealthReading ReadDiskHealth(int32_t slot, bool& started) {
  std::vector<std::string> argv{programs::kSmartctl, "-j", "-i", "-H", "-A", DiskLink(slot)};
  ipc::ProgramRun run = ipc::RunProgram(argv, ipc::kRunTool);
  started = run.started;
  if (!started) {
    HealthReading reading;
    reading.why = "smartctl could not be started (error " + std::to_string(run.status) + ")";
    return reading;
  }
  // The exit status is not looked at: smartctl sets bits in it for disk problems too, so a nonzero
  // status can come with a full report.
  return ParseSmartctlJson(run.output);
}

}  // namespace nk
