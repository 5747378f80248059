/*
 * Stands in for the host process on both sides of the module's interface. Requests enter through
 * the static callback, are sorted by kind under one mutex, and documents, log lines and program
 * runs are recorded there. An execute request picks its answer on the module's calling thread, but
 * the answer is only queued; the responder thread takes the queue in order and sends start, output
 * and end messages back through IOCTL. That mutex guards the queue, the records and the
 * expectations, and it is released around hooks, effects, responders and deliveries, since those
 * may come back into the host.
 */
#include "tests/support/test_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/host_link.h"
#include "ipc/channel.h"

namespace nk {
namespace testing {
namespace {

// The callback carries no context pointer, so the static function finds its host through this
// global.
TestHost* gCurrent = nullptr;

std::string Join(const Argv& argv) {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += argv[i];
  }
  return text;
}

// The argument vector of an execute request, after its leading strings.
Argv ParseExecute(int32_t mode, const std::string& payload) {
  size_t offset = 0;
  for (uint32_t bit : {NK_MODE_FIRST_STRING, NK_MODE_SECOND_STRING}) {
    if (mode & static_cast<int32_t>(bit)) {
      size_t end = payload.find('\0', offset);
      // A leading string without its zero uses up the whole payload, which leaves one empty
      // argument.
      offset = end == std::string::npos ? payload.size() : end + 1;
    }
  }
  Argv argv;
  std::string rest = payload.substr(offset);
  size_t start = 0;
  for (;;) {
    size_t end = rest.find('\0', start);
    // Zeros separate the arguments rather than end them, so empty arguments are kept and a
    // trailing zero would yield one more empty argument at the end.
    if (end == std::string::npos) {
      argv.push_back(rest.substr(start));
      break;
    }
    argv.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

}  // namespace

std::string CaptureDirectory() {
  return NK_CAPTURE_DIR;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Expectation& Expectation::Prints(const std::string& text) {
  stdout_ = text;
  return *this;
}
Expectation& Expectation::PrintsError(const std::string& text) {
  stderr_ = text;
  return *this;
}
Expectation& Expectation::InPieces(size_t pieceSize) {
  pieceSize_ = pieceSize;
  return *this;
}
Expectation& Expectation::Exits(int code) {
  // Builds a raw wait status: exit code 3 becomes 0x0300, or 768. Only the low 8 bits count, so
  // 256 becomes 0 and -1 becomes 255.
  status_ = (code & 0xFF) << 8;
  return *this;
}
Expectation& Expectation::KilledBy(int signal) {
  // The signal sits in the low 7 bits with no exit code above them, so signal 9 gives the raw
  // status 9.
  status_ = signal & 0x7F;
  return *this;
}
Expectation& Expectation::RawStatus(int32_t status) {
  status_ = status;
  return *this;
}
Expectation& Expectation::FailsToStart(int32_t error) {
  failsToStart_ = true;
  startError_ = error;
  return *this;
}
Expectation& Expectation::Hangs() {
  hangs_ = true;
  return *this;
}
Expectation& Expectation::Times(int count) {
  remaining_ = count;
  return *this;
}
Expectation& Expectation::Always() {
  // A negative count is never decremented and never equals 0, so the expectation keeps matching.
  remaining_ = -1;
  return *this;
}
Expectation& Expectation::Does(std::function<void()> effect) {
  effect_ = std::move(effect);
  return *this;
}
Expectation& Expectation::ReplaysCapture(const std::string& name) {
  std::string base = CaptureDirectory() + "/" + name;
  stdout_ = ReadFile(base + ".stdout");
  stderr_ = ReadFile(base + ".stderr");
  std::string exit = ReadFile(base + ".exit");
  // A capture without a readable .exit file replays as exit code 0, because atoi of an empty text
  // is 0. Output and status set earlier in the chain are replaced.
  status_ = (std::atoi(exit.c_str()) & 0xFF) << 8;
  return *this;
}

TestHost::TestHost() {
  EXPECT_EQ(gCurrent, nullptr) << "only one TestHost at a time";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gCurrent = this;
  }
  // The responder runs before the module is loaded, so an answer queued from that moment on has a
  // thread to deliver it.
  responder_ = std::thread([this] { Respond(); });
  // Closes the channel a previous user may have left, so that this host begins with a fresh one.
  ipc::CChannel::Instance().Shutdown(false);
  HostLoadArgs args;
  std::memset(&args, 0, sizeof args);
  args.callback = &TestHost::Callback;
  unsigned char descriptor[NK_DESCRIPTOR_SIZE] = {};
  Load(&args, descriptor);
}

TestHost::~TestHost() {
  // The order matters: queued answers go out first, then the channel closes while the callback and
  // the responder still work, and only then does the thread stop. The global is cleared last,
  // after the callback has been removed.
  Drain();
  ipc::CChannel::Instance().Shutdown(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join is made without the mutex, which the responder needs in order to see stopping_ and
  // return.
  responder_.join();
  SetHostCallback(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  gCurrent = nullptr;
}

TestHost* TestHost::Current() {
  return gCurrent;
}

int32_t TestHost::Callback(const HostRequest* request, HostResult* result) {
  TestHost* host = gCurrent;
  if (host == nullptr || request == nullptr || result == nullptr) return -1;
  return host->Handle(request, result);
}

void TestHost::SetThreshold(int32_t threshold) {
  std::lock_guard<std::mutex> lock(mutex_);
  threshold_ = threshold;
}

void TestHost::RefuseChannel(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseChannel_ = refuse;
}

Expectation& TestHost::Expect(Argv argv) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each expectation is allocated on its own, so the reference handed back stays valid when the
  // vector grows. Entries are not erased, even when used up or retired.
  expectations_.push_back(std::make_unique<Expectation>(std::move(argv)));
  return *expectations_.back();
}

Expectation& TestHost::Add(const Expectation& expectation) {
  std::lock_guard<std::mutex> lock(mutex_);
  expectations_.push_back(std::make_unique<Expectation>(expectation));
  return *expectations_.back();
}

void TestHost::Retire(Expectation& expectation) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count of 0 is skipped by the matching. Answers already queued are unaffected, because they
  // hold their own copy.
  expectation.remaining_ = 0;
}

Expectation& TestHost::ExpectCapture(const std::string& name) {
  std::string text = ReadFile(CaptureDirectory() + "/" + name + ".argv");
  Argv argv;
  std::string element;
  for (char c : text) {
    // Here a zero ends an argument: "ls\0-l\0" gives {"ls", "-l"} with no empty one behind it. A
    // last argument lacking its zero is still taken below.
    if (c == '\0') {
      argv.push_back(element);
      element.clear();
    } else {
      element.push_back(c);
    }
  }
  if (!element.empty()) argv.push_back(element);
  EXPECT_FALSE(argv.empty()) << "no capture named " << name;
  return Expect(argv).ReplaysCapture(name);
}

void TestHost::OnDocument(std::function<void(const Document&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  documentHook_ = std::move(hook);
}

void TestHost::AnswerWith(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerer_ = std::move(responder);
}

int32_t TestHost::Handle(const HostRequest* request, HostResult* result) {
  std::unique_lock<std::mutex> lock(mutex_);
  const char* data = static_cast<const char*>(request->data);
  switch (request->kind) {
    case NK_KIND_LOG:
      if (request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) {
        // The threshold is handed out when the module asks for it; SetThreshold itself sends
        // nothing.
        result->value = threshold_;
        return 0;
      }
      if (request->subkind == NK_SUBKIND_LOG_LINE && data != nullptr && request->length > 0) {
        LogLine line;
        line.level = request->level;
        line.text.assign(data, request->length - 1);  // without the terminating zero
        EXPECT_EQ(data[request->length - 1], '\0') << "log line not terminated";
        // The message starts after the first "# ", so "12# started" yields "started". A line
        // without that mark is its own message.
        size_t mark = line.text.find("# ");
        line.message = mark == std::string::npos ? line.text : line.text.substr(mark + 2);
        logs_.push_back(std::move(line));
      }
      return 0;
    case NK_KIND_DOCUMENT:
    case NK_KIND_OPERATION_STATUS: {
      EXPECT_EQ(request->subkind, NK_SUBKIND_XML_DOCUMENT);
      documents_.push_back({request->kind, std::string(data, request->length)});
      // Hook and document are copied while the lock is held: once it is released, another thread
      // may replace the hook or make documents_ reallocate.
      std::function<void(const Document&)> hook = documentHook_;
      Document document = documents_.back();
      lock.unlock();
      if (hook) hook(document);
      return 0;
    }
    case NK_KIND_CHANNEL: {
      // A refused message is neither counted nor examined, and its program does not appear among
      // the runs.
      if (refuseChannel_) {
        result->value = -1;
        return -1;
      }
      ++channelMessages_;
      EXPECT_GE(request->length, sizeof(ChannelHeader));
      EXPECT_LE(request->length, NK_CHANNEL_MAX_MESSAGE);
      ChannelHeader header;
      std::memcpy(&header, data, sizeof header);
      EXPECT_EQ(header.size, request->length);
      // Other message types are counted and checked for size, but get no answer.
      if (header.type == NK_MSG_EXECUTE) {
        std::string payload(data + sizeof header, request->length - sizeof header);
        // OnExecute takes the mutex itself, and the mutex is not recursive.
        lock.unlock();
        OnExecute(header.id, header.value, payload);
      }
      return 0;
    }
    default:
      ADD_FAILURE() << "unexpected request kind " << request->kind;
      return -1;
  }
}

void TestHost::OnExecute(uint32_t id, int32_t mode, const std::string& payload) {
  Argv argv = ParseExecute(mode, payload);
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before matching, so runs that are refused or fail to start are listed too.
  runs_.push_back({argv, mode});
  Expectation* match = nullptr;
  for (auto& expectation : expectations_) {
    // The whole argument vector must be equal; the mode plays no part. The first entry with uses
    // left wins, so two equal expectations with the default count answer the first and second run
    // in turn.
    if (expectation->remaining_ != 0 && expectation->argv_ == argv) {
      match = expectation.get();
      if (match->remaining_ > 0) --match->remaining_;
      break;
    }
  }
  if (match == nullptr && answerer_) {
    // Copied so that the responder can run without the lock while AnswerWith may install another
    // one.
    Responder responder = answerer_;
    lock.unlock();
    ProgramAnswer answer = responder(argv);
    lock.lock();
    work_.push_back([this, id, answer] {
      if (answer.failsToStart) {
        Deliver(id, NK_MSG_START_FAILED, ENOENT, std::string());
        return;
      }
      Deliver(id, NK_MSG_STARTED, 0, std::string());
      const std::string* outputs[2] = {&answer.out, &answer.err};
      for (int stream = 0; stream < 2; ++stream) {
        const std::string& text = *outputs[stream];
        // Output longer than one message is cut at the payload limit, and empty output sends
        // nothing. All standard output goes before the error output.
        for (size_t offset = 0; offset < text.size(); offset += NK_CHANNEL_MAX_PAYLOAD) {
          Deliver(id, stream == 0 ? NK_MSG_STDOUT : NK_MSG_STDERR, 0,
                  text.substr(offset, NK_CHANNEL_MAX_PAYLOAD));
        }
      }
      Deliver(id, NK_MSG_ENDED, answer.status, std::string());
    });
    wake_.notify_all();
    return;
  }
  if (match == nullptr) {
    // Quiet mode also keeps the request out of unexpected_; either way the module is told that the
    // start failed with ENOENT.
    if (!quietRefusals_) {
      unexpected_.push_back(argv);
      ADD_FAILURE() << "the module ran a program no test expected: " << Join(argv);
    }
    work_.push_back([this, id] { Deliver(id, NK_MSG_START_FAILED, ENOENT, std::string()); });
    wake_.notify_all();
    return;
  }
  // A copy, because the lock is dropped for the effect and the answer is used later on another
  // thread.
  Expectation answer = *match;
  if (answer.effect_) {
    // The effect may call the host's own methods, which would deadlock with the mutex held. It
    // finishes before the answer is queued, so the module sees the effect in place when it learns
    // of the start.
    lock.unlock();
    answer.effect_();
    lock.lock();
  }
  work_.push_back([this, id, answer] { Answer(id, answer); });
  // Known as hung at once, so that its end queues behind its start.
  if (answer.hangs_ && !answer.failsToStart_) hung_.push_back(id);
  wake_.notify_all();
}

void TestHost::Answer(uint32_t id, const Expectation& answer) {
  if (answer.failsToStart_) {
    Deliver(id, NK_MSG_START_FAILED, answer.startError_, std::string());
    return;
  }
  Deliver(id, NK_MSG_STARTED, 0, std::string());
  const std::string* outputs[2] = {&answer.stdout_, &answer.stderr_};
  for (int stream = 0; stream < 2; ++stream) {
    const std::string& text = *outputs[stream];
    // A piece size of 0 means the largest payload, and larger sizes are capped to it. With pieces
    // of 4, an output of 10 bytes arrives as 4, 4 and 2.
    size_t piece = answer.pieceSize_ ? answer.pieceSize_ : NK_CHANNEL_MAX_PAYLOAD;
    if (piece > NK_CHANNEL_MAX_PAYLOAD) piece = NK_CHANNEL_MAX_PAYLOAD;
    for (size_t offset = 0; offset < text.size(); offset += piece) {
      Deliver(id, stream == 0 ? NK_MSG_STDOUT : NK_MSG_STDERR, 0, text.substr(offset, piece));
    }
  }
  if (answer.hangs_) return;  // ended by EndHungPrograms
  Deliver(id, NK_MSG_ENDED, answer.status_, std::string());
}

void TestHost::Deliver(uint32_t id, uint32_t type, int32_t value, const std::string& payload) {
  // The size in the header covers header and payload together, the same rule Handle checks on
  // incoming messages.
  std::string message(sizeof(ChannelHeader) + payload.size(), '\0');
  ChannelHeader header;
  header.size = static_cast<uint32_t>(message.size());
  header.id = id;
  header.type = type;
  header.value = value;
  std::memcpy(&message[0], &header, sizeof header);
  if (!payload.empty()) std::memcpy(&message[sizeof header], payload.data(), payload.size());
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  request.code = NK_IOCTL_CHANNEL_DATA;
  request.length = static_cast<int32_t>(message.size());
  request.data = message.data();
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  // Called without the mutex, since the module may log or send from inside and so re-enter Handle.
  IOCTL(&request, &reply);
}

void TestHost::Respond() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    if (work_.empty()) {
      // Stopping takes effect only once the queue is empty, so work queued before it is still
      // delivered.
      if (stopping_) return;
      continue;
    }
    std::function<void()> next = std::move(work_.front());
    work_.pop_front();
    // Set under the same lock as the pop, so Drain cannot mistake an empty queue for finished work
    // while the last item is still running. Items run one at a time, which keeps the messages of
    // different programs from interleaving.
    busy_ = true;
    lock.unlock();
    next();
    lock.lock();
    busy_ = false;
    if (work_.empty()) idle_.notify_all();
  }
}

void TestHost::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Must not be called from work the responder itself runs: busy_ would stay true and the wait
  // would not end. A hung program does not hold it up, as its missing end is not queued.
  idle_.wait(lock, [this] { return work_.empty() && !busy_; });
}

void TestHost::EndHungPrograms(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t id : hung_) {
    // The ends are only queued here; call Drain to wait for their delivery. Clearing the list
    // afterwards gives each hung program a single end.
    work_.push_back([this, id, status] { Deliver(id, NK_MSG_ENDED, status, std::string()); });
  }
  hung_.clear();
  wake_.notify_all();
}

std::vector<Run> TestHost::Runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The records are returned as copies, so a test can inspect them while the module goes on adding
  // to them.
  return runs_;
}

std::vector<Argv> TestHost::Programs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Argv> programs;
  for (const Run& run : runs_) programs.push_back(run.argv);
  return programs;
}

std::vector<Argv> TestHost::Unexpected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unexpected_;
}

std::vector<Document> TestHost::Documents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_;
}

std::vector<Document> TestHost::Documents(uint32_t kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Document> selected;
  for (const Document& document : documents_) {
    if (document.kind == kind) selected.push_back(document);
  }
  return selected;
}

std::vector<LogLine> TestHost::Logs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

bool TestHost::Logged(int32_t level, const std::string& text) const {
  return CountLogged(level, text) > 0;
}

size_t TestHost::CountLogged(int32_t level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const LogLine& line : logs_) {
    // Counts lines, not occurrences, at exactly this level. The thread prefix is not searched, and
    // an empty text matches each line of the level.
    if (line.level == level && line.message.find(text) != std::string::npos) ++count;
  }
  return count;
}

void TestHost::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Expectations, hung programs, queued answers and the unexpected list stay as they are; only
  // these records start afresh.
  runs_.clear();
  documents_.clear();
  logs_.clear();
  channelMessages_ = 0;
}

size_t TestHost::ChannelMessagesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channelMessages_;
}

}  // namespace testing
}  // namespace nk
