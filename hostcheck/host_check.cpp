#include "hostcheck/host_check.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tinyxml2.h>

#include "host/host_link.h"
#include "host/log.h"
#include "manager/operation_status.h"

namespace nk {
namespace hostcheck {
namespace {

using std::chrono::milliseconds;

constexpr int kLargeOutputLines = 20000;

std::string Seconds(milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

std::string LargeOutput() {
  std::string text;
  for (int i = 0; i < kLargeOutputLines; ++i) {
    text += "line " + std::to_string(i) + " of the large output\n";
  }
  return text;
}

// A line formatted as the module formats its own: the thread, "# ", the text.
std::string ModuleLine(const std::string& text) {
  char thread[32];
  std::snprintf(thread, sizeof thread, "%lu", static_cast<unsigned long>(pthread_self()));
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "%20s# ", thread);
  return prefix + text;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::string Plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the messages of a run looked like, for a check passed.
std::string RunSummary(const std::vector<InboundMessage>& messages) {
  size_t outputs = 0, bytes = 0, largest = 0;
  for (const InboundMessage& message : messages) {
    if (message.type != NK_MSG_STDOUT && message.type != NK_MSG_STDERR) continue;
    ++outputs;
    bytes += message.payload.size();
    if (message.length > largest) largest = message.length;
  }
  int32_t raw = 0;
  std::string out = "started, ";
  if (outputs > 0) {
    out += std::to_string(bytes) + " bytes of output in " + Plural(outputs, "message", "messages") +
           " (the largest " + std::to_string(largest) + " bytes), ";
  }
  if (EndStatus(messages, raw)) out += "ended: " + DescribeStatus(raw);
  return out;
}

}  // namespace

HostCheckSettings SettingsFromEnvironment() {
  HostCheckSettings settings;
  if (const char* text = std::getenv("NK_HOSTCHECK_KILL_SECONDS")) {
    char* end = nullptr;
    long seconds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && seconds >= 1 && seconds <= 3600) {
      settings.killWait = std::chrono::seconds(seconds);
    }
  }
  return settings;
}

std::vector<ProgramCase> ProgramCases() {
  std::vector<ProgramCase> cases;
  ProgramCase program;
  program.name = "program /bin/true";
  program.argv = {"/bin/true"};
  program.flags = ipc::kRunQuery;
  cases.push_back(program);

  program = ProgramCase();
  program.name = "program /bin/false (raw wait status 256, exit code 1)";
  program.argv = {"/bin/false"};
  program.flags = ipc::kRunTool;
  program.expected.rawStatus = 1 << 8;
  cases.push_back(program);

  program = ProgramCase();
  program.name = "program writing to both streams, with carriage returns";
  program.argv = {"/bin/sh", "-c",
                  "printf 'first line\\r\\nsecond line\\n'; printf 'an error\\r\\n' >&2; "
                  "printf 'last line without a line feed'; exit 3"};
  program.flags = ipc::kRunTool;
  program.expected.out = "first line\r\nsecond line\nlast line without a line feed";
  program.expected.err = "an error\r\n";
  program.expected.rawStatus = 3 << 8;
  cases.push_back(program);

  program = ProgramCase();
  program.name = "program with a large output, in messages of at most 65,536 bytes";
  program.argv = {"/bin/sh", "-c",
                  "i=0; while [ $i -lt " + std::to_string(kLargeOutputLines) +
                      " ]; do echo \"line $i of the large output\"; i=$((i+1)); done"};
  program.flags = ipc::kRunQuery;
  program.expected.out = LargeOutput();
  cases.push_back(program);

  program = ProgramCase();
  program.name = "program that cannot be started";
  program.argv = {"/nonexistent/networkstorage-hostcheck-program"};
  program.flags = ipc::kRunTool;
  program.expected.startFails = true;
  cases.push_back(program);
  return cases;
}

void BuildEmptyFullStatus(tinyxml2::XMLDocument& document) {
  AddDeclaration(document);
  tinyxml2::XMLElement* root = document.NewElement("Zorv");
  root->SetAttribute("Delta", 0);
  tinyxml2::XMLElement* storage = root->InsertNewChildElement("NetworkStorage");
  storage->SetAttribute("ID", kModuleId);
  storage->SetAttribute("ISCSIPort", 3260);
  storage->SetAttribute("RestoreDefault", 0);
  storage->SetAttribute("UpdateGlobal", 0);
  storage->SetAttribute("HasNFSSupport", 0);
  storage->InsertNewChildElement("Global")->InsertNewChildElement("tgt");
  storage->SetAttribute("OplocksEnabled", 1);
  document.InsertEndChild(root);
}

CHostCheck::CHostCheck(CHostChannel& channel, CProgramRunner& runner,
                       const HostCheckSettings& settings, const std::atomic<bool>& closing)
    : channel_(channel), runner_(runner), settings_(settings), closing_(closing) {}

void CHostCheck::Run(const LifecycleFacts& facts) {
  Log(kLogProgress, "host check: checking the host; it runs harmless programs only");
  CheckLifecycle(facts);
  CheckLayout(facts);
  CheckLogLevelQuery();
  CheckLogLines();
  CheckDocuments();
  for (const ProgramCase& program : ProgramCases()) {
    if (!Closing()) CheckProgram(program);
  }
  if (!Closing()) CheckProgramsAtOnce();
  if (!Closing()) CheckTimeLimit();
  CheckChannel();
  if (Closing()) {
    table_.Add("the checks ran to their end", {"Close came while the checks still ran"}, "");
  }
  Report();
}

void CHostCheck::CheckLifecycle(const LifecycleFacts& facts) {
  std::vector<std::string> problems;
  if (!facts.loadArguments) problems.push_back("Load came without its arguments");
  if (!facts.descriptor) problems.push_back("Load came without a descriptor to fill");
  table_.Add("Load hands over the callback and the descriptor", problems,
             "callback in HostLoadArgs.callback, descriptor filled");

  problems.clear();
  if (!facts.opened) problems.push_back("IOCTL code 1 came before Open");
  Append(problems, AcceptanceProblems(facts.moduleInformation, "the module information"));
  table_.Add("Open, the module information (kind 256)", problems,
             "Open came after Load; the document was accepted");
}

void CHostCheck::CheckLayout(const LifecycleFacts& facts) {
  const bool wide = sizeof(void*) == 8;
  const std::string abi = wide ? "x86_64" : "i386";
  const std::string expected = std::to_string(offsetof(HostLoadArgs, callback));
  std::vector<std::string> problems;
  if (facts.callbackMisplaced) {
    problems.push_back("the callback is at offset " + std::to_string(facts.callbackOffset) +
                       " of HostLoadArgs, where the " + (wide ? "i386" : "x86_64") +
                       " layout has it; on " + abi + " HostLoadArgs.callback is at offset " +
                       expected + " (HostLoadArgs is " + std::to_string(sizeof(HostLoadArgs)) +
                       " bytes): lay the records out as host_interface.h does for " + abi);
  }
  table_.Add("records laid out for " + abi + " (HostLoadArgs " +
                 std::to_string(sizeof(HostLoadArgs)) + " bytes, HostRequest " +
                 std::to_string(sizeof(HostRequest)) + " bytes)",
             problems,
             "the callback at offset " + expected + " of HostLoadArgs; HostRequest.kind at " +
                 std::to_string(offsetof(HostRequest, kind)) + ", HostRequest.data at " +
                 std::to_string(offsetof(HostRequest, data)));
}

void CHostCheck::CheckLogLevelQuery() {
  HostRequest request = MakeHostRequest(NK_KIND_LOG, NK_SUBKIND_LOG_LEVEL_QUERY);
  CallOutcome outcome = CallGuarded(request, "the log-level query");
  std::vector<std::string> problems = outcome.problems;
  if (outcome.called && outcome.status != 0) {
    problems.push_back("the host refused the log-level query (the callback returned " +
                       std::to_string(outcome.status) + ")");
  } else if (outcome.value < -1) {
    problems.push_back("the threshold is " + std::to_string(outcome.value) +
                       ": -1 (every line) or a level from 0 up");
  }
  std::string detail = outcome.value == -1
                           ? "threshold -1: every line is sent"
                           : "threshold " + std::to_string(outcome.value) + ": lines below " +
                                 std::to_string(outcome.value) + " are not sent";
  table_.Add("log-level query (kind 64, subkind 1)", problems, detail);
}

void CHostCheck::CheckLogLines() {
  struct Level {
    int32_t level;
    const char* name;
  } levels[] = {{kLogDetail, "detail"},
                {kLogProgress, "progress"},
                {kLogFailure, "failure"},
                {kLogSerious, "serious"}};
  std::vector<std::string> problems;
  for (const Level& level : levels) {
    std::string line = ModuleLine("host check: a line at level " + std::to_string(level.level) +
                                  " (" + level.name + "); nothing is wrong");
    HostRequest request = MakeHostRequest(NK_KIND_LOG, NK_SUBKIND_LOG_LINE);
    request.level = level.level;
    request.length = static_cast<uint32_t>(line.size() + 1);
    request.data = line.c_str();
    std::string what = "the log line at level " + std::to_string(level.level);
    CallOutcome outcome = CallGuarded(request, what);
    Append(problems, outcome.problems);
    if (outcome.called && outcome.status != 0) {
      problems.push_back("the host refused " + what + " (the callback returned " +
                         std::to_string(outcome.status) + ")");
    }
  }
  table_.Add("log lines at levels 0, 25, 50 and 75 (kind 64)", problems, "every line accepted");
}

void CHostCheck::CheckDocuments() {
  struct Kind {
    uint32_t kind;
    const char* name;
  } kinds[] = {{NK_KIND_DOCUMENT, "full status document (kind 256)"},
               {NK_KIND_OPERATION_STATUS, "operation status document (kind 4)"}};
  for (const Kind& kind : kinds) {
    tinyxml2::XMLDocument document;
    if (kind.kind == NK_KIND_DOCUMENT) {
      BuildEmptyFullStatus(document);
    } else {
      BuildOperationStatus(document, 0, 0, true, -1);
    }
    std::string text = PrintCompact(document);
    HostRequest request = MakeHostRequest(kind.kind, NK_SUBKIND_XML_DOCUMENT);
    request.length = static_cast<uint32_t>(text.size());
    request.data = text.c_str();
    std::string what = std::string("the ") + kind.name;
    CallOutcome outcome = CallGuarded(request, what);
    table_.Add(kind.name, AcceptanceProblems(outcome, what), "accepted");
  }
}

std::string CHostCheck::NoAnswer() {
  unanswered_ = true;
  return "no answer to the execution request within " + Seconds(settings_.answerWait) +
         " (neither 'started', type 3, nor 'could not start', type 4)";
}

std::vector<std::string> CHostCheck::RunProblems(const ipc::ClientPtr& client,
                                                 const RunExpectation& expected, bool ended) {
  std::vector<std::string> problems;
  uint32_t id = client->id();
  std::string how;
  if (channel_.Recorder().Refusal(id, how)) {
    problems.push_back("the host refused the execution request (" + how + ")");
    return problems;
  }
  if (!ended) problems.push_back("no end within " + Seconds(settings_.endWait));
  Append(problems, CheckRunMessages(channel_.Recorder().MessagesFor(id), expected));
  return problems;
}

void CHostCheck::CheckProgram(const ProgramCase& program) {
  if (unanswered_) {
    table_.Add(program.name, {"not run: the host answered no earlier request"}, "");
    return;
  }
  CProgramRunner::LaunchPtr launch = runner_.Start(program.argv, program.flags);
  ipc::ClientPtr client = CProgramRunner::WaitAnswered(launch, settings_.answerWait);
  if (client == nullptr) {
    table_.Add(program.name, {NoAnswer()}, "");
    return;
  }
  bool ended = CProgramRunner::WaitEnded(client, settings_.endWait);
  std::vector<InboundMessage> messages = channel_.Recorder().MessagesFor(client->id());
  std::string detail = RunSummary(messages);
  if (program.expected.startFails && !messages.empty()) {
    int32_t error = messages.front().value;
    detail = "could not start, error " + std::to_string(error) + " (" +
             std::strerror(error > 0 ? error : 0) + ")";
  }
  table_.Add(program.name, RunProblems(client, program.expected, ended), detail);
}

void CHostCheck::CheckProgramsAtOnce() {
  const std::string name = "three programs at once, each with its own output";
  if (unanswered_) {
    table_.Add(name, {"not run: the host answered no earlier request"}, "");
    return;
  }
  struct Run {
    CProgramRunner::LaunchPtr launch;
    ipc::ClientPtr client;
    RunExpectation expected;
  } runs[3];
  for (int i = 0; i < 3; ++i) {
    std::string text = "program " + std::to_string(i + 1) + " of 3\n";
    runs[i].expected.out = text;
    // The first one ends last: its output comes while the others run.
    std::string pause = i == 0 ? "sleep 0.3; " : "";
    runs[i].launch = runner_.Start(
        {"/bin/sh", "-c", pause + "printf 'program " + std::to_string(i + 1) + " of 3\\n'"},
        i == 1 ? ipc::kRunQuery : ipc::kRunTool);
  }
  std::vector<std::string> problems;
  for (int i = 0; i < 3; ++i) {
    runs[i].client = CProgramRunner::WaitAnswered(runs[i].launch, settings_.answerWait);
    if (runs[i].client == nullptr) {
      table_.Add(name, {NoAnswer()}, "");
      return;
    }
  }
  for (int i = 0; i < 3; ++i) {
    bool ended = CProgramRunner::WaitEnded(runs[i].client, settings_.endWait);
    for (const std::string& problem : RunProblems(runs[i].client, runs[i].expected, ended)) {
      problems.push_back("program " + std::to_string(i + 1) + ": " + problem);
    }
  }
  table_.Add(name, problems, "every output reached its own request");
}

void CHostCheck::CheckTimeLimit() {
  const std::string name = "program that outlives its time limit and ignores SIGTERM";
  if (unanswered_) {
    table_.Add(name, {"not run: the host answered no earlier request"}, "");
    return;
  }
  const long wait = static_cast<long>(settings_.killWait.count());
  // It ends by itself after a while, so that nothing is left behind on a
  // host that never ends it.
  std::string script = "trap '' TERM; i=0; while [ $i -lt " + std::to_string(wait + 15) +
                       " ]; do sleep 1; i=$((i+1)); done";
  auto started = std::chrono::steady_clock::now();
  CProgramRunner::LaunchPtr launch = runner_.Start({"/bin/sh", "-c", script}, ipc::kRunTool);
  ipc::ClientPtr client = CProgramRunner::WaitAnswered(launch, settings_.answerWait);
  if (client == nullptr) {
    table_.Add(name, {NoAnswer()}, "");
    return;
  }
  bool ended = CProgramRunner::WaitEnded(client, settings_.killWait);
  auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  std::vector<InboundMessage> messages = channel_.Recorder().MessagesFor(client->id());
  std::vector<std::string> problems;
  int32_t raw = 0;
  if (Closing()) {
    problems.push_back("Close came before the host ended the program");
  } else if (!ended || !EndStatus(messages, raw)) {
    std::string problem = "no end message within " + std::to_string(wait) +
                          " s: the host never ended the program, or ended it and never said so";
    if (!messages.empty() && messages.front().type == NK_MSG_STARTED &&
        messages.front().value > 0) {
      pid_t pid = static_cast<pid_t>(messages.front().value);
      if (kill(pid, 0) != 0 && errno == ESRCH) {
        problem += " (process " + std::to_string(pid) +
                   ", as the start message's value says, is gone: its end was not reported)";
      } else {
        problem +=
            " (process " + std::to_string(pid) + ", as the start message's value says, still runs)";
      }
    }
    problems.push_back(problem + "; with a time limit of more than " + std::to_string(wait) +
                       " s set NK_HOSTCHECK_KILL_SECONDS");
  } else if (!WIFSIGNALED(raw)) {
    problems.push_back("the host did not end the program: it ran " + Seconds(took) +
                       " to its own end (" + DescribeStatus(raw) +
                       "); end it with SIGKILL when SIGTERM does not");
  } else {
    RunExpectation expected;
    expected.endsBySignal = true;
    problems = CheckRunMessages(messages, expected);
  }
  table_.Add(name, problems, "ended after " + Seconds(took) + ": " + DescribeStatus(raw));
}

void CHostCheck::CheckChannel() {
  std::vector<InboundMessage> messages = channel_.Recorder().All();
  std::vector<std::string> framing;
  size_t unknown = 0, late = 0, inside = 0, onModule = 0, largest = 0;
  std::string firstUnknown, firstLate;
  for (const InboundMessage& message : messages) {
    for (const std::string& problem : CheckFraming(message)) {
      if (std::find(framing.begin(), framing.end(), problem) == framing.end()) {
        framing.push_back(problem);
      }
    }
    if (message.length > largest) largest = message.length;
    if (message.complete && !message.requested) {
      if (unknown++ == 0) firstUnknown = std::to_string(message.id);
    } else if (message.afterEnd) {
      if (late++ == 0) {
        firstLate = "type " + std::to_string(message.type) + " for " + std::to_string(message.id);
      }
    }
    if (message.insideCallback) ++inside;
    if (message.onModuleThread && !message.insideCallback) ++onModule;
  }
  table_.Add("framing of every channel message", framing,
             Plural(messages.size(), "message", "messages") + ", the largest " +
                 std::to_string(largest) + " bytes");

  std::vector<std::string> problems;
  if (unknown > 0) {
    problems.push_back(Plural(unknown, "message names", "messages name") +
                       " an id the module never requested (the first: " + firstUnknown + ")");
  }
  if (late > 0) {
    problems.push_back(Plural(late, "message comes", "messages come") +
                       " after the end of its program (the first: " + firstLate + ")");
  }
  table_.Add("request ids of the answers", problems,
             "every answer names a request of the module that had not ended");

  problems.clear();
  if (inside > 0) {
    problems.push_back(Plural(inside, "answer was", "answers were") +
                       " handed over inside the callback that carried the execution request; the "
                       "module holds its channel lock there and would wait for ever: answer from "
                       "the host's own threads");
  }
  if (onModule > 0) {
    problems.push_back(Plural(onModule, "message came", "messages came") +
                       " on the module's own thread (IOCTL code 1)");
  }
  table_.Add("answers come from the host's own threads", problems,
             "no answer inside the callback or on the module's thread");
}

void CHostCheck::Report() {
  for (const std::string& line : table_.Lines()) {
    bool failed =
        line.compare(0, 5, "FAIL ") == 0 || (table_.Failed() > 0 && line == table_.Summary());
    Log(failed ? kLogFailure : kLogProgress, "host check: %s", line.c_str());
  }
  tinyxml2::XMLDocument document;
  table_.BuildDocument(document);
  SendDocument(document, NK_KIND_DOCUMENT);
}

}  // namespace hostcheck
}  // namespace nk
