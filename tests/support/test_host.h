// An in-process host for the tests: it is the module's HostCallback, records
// every document and log line, and serves execution requests from a table of
// expected argument vectors, answering from its own thread through IOCTL code
// 4 as a real host does.
//
//   TestHost host;
//   host.Expect({"lsblk", "-bnr", "-o", "...", "/dev/sdb"}).Prints(text).Exits(0);
//   ... run module code ...
//   EXPECT_EQ(host.Runs(), (std::vector<Argv>{...}));
#ifndef NK_TESTS_TEST_HOST_H
#define NK_TESTS_TEST_HOST_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_interface.h"

namespace nk {
namespace testing {

using Argv = std::vector<std::string>;

// What the host answers to one expected execution request.
class Expectation {
 public:
  explicit Expectation(Argv argv) : argv_(std::move(argv)) {}

  Expectation& Prints(const std::string& text);       // standard output
  Expectation& PrintsError(const std::string& text);  // error output
  Expectation& InPieces(size_t pieceSize);            // output cut into pieces
  Expectation& Exits(int code);                       // raw status code << 8
  Expectation& KilledBy(int signal);                  // raw status = signal
  Expectation& RawStatus(int32_t status);
  Expectation& FailsToStart(int32_t error);  // type 4 with this value
  Expectation& Hangs();                      // starts, prints, never ends by itself
  Expectation& Times(int count);             // may be used this many times (default 1)
  Expectation& Always();                     // may be used any number of times
  // What the program does to the system (a mount, a file it writes), done on
  // the module's calling thread before the host answers; it may use the
  // test host.
  Expectation& Does(std::function<void()> effect);
  // Loads NAME.stdout, NAME.stderr and NAME.exit of a captured tool run.
  Expectation& ReplaysCapture(const std::string& name);

  const Argv& argv() const { return argv_; }

 private:
  friend class TestHost;
  Argv argv_;
  std::string stdout_;
  std::string stderr_;
  size_t pieceSize_ = 0;
  int32_t status_ = 0;
  bool failsToStart_ = false;
  int32_t startError_ = 0;
  bool hangs_ = false;
  int remaining_ = 1;  // < 0: unlimited
  std::function<void()> effect_;
};

struct Document {
  uint32_t kind;
  std::string text;
};

struct LogLine {
  int32_t level;
  std::string text;     // as sent, with the thread prefix
  std::string message;  // the text after the thread prefix
};

struct Run {
  Argv argv;
  int32_t mode;
};

// What a responder answers for a program no expectation matches.
struct ProgramAnswer {
  std::string out;            // standard output
  std::string err;            // error output
  int32_t status = 0;         // raw wait status (exit code << 8)
  bool failsToStart = false;  // the program could not be started (ENOENT)
};
using Responder = std::function<ProgramAnswer(const Argv& argv)>;

class TestHost {
 public:
  // Installs this host: calls the module's Load with its callback and reopens
  // the process channel. Only one TestHost exists at a time.
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  void SetThreshold(int32_t threshold);  // default -1: every line
  // Make the host refuse channel messages (the sender then fails).
  void RefuseChannel(bool refuse);

  Expectation& Expect(Argv argv);
  // Adds an expectation made beforehand and drops one from now on: both are
  // safe while the module runs programs (an expectation being changed after
  // Expect is not).
  Expectation& Add(const Expectation& expectation);
  void Retire(Expectation& expectation);
  // Requests no expectation matches fail to start without failing the test
  // (for tests about something else than the programs a step runs).
  void RefuseUnexpectedQuietly() { quietRefusals_ = true; }
  // Expects the argument vector of a captured tool run and replays its output.
  Expectation& ExpectCapture(const std::string& name);
  // Runs on the module's calling thread for every document it sends, once
  // the document is recorded and outside the host's lock: it may hold that
  // thread (a host keeping a request thread in its callback). Null: none.
  void OnDocument(std::function<void(const Document&)> hook);
  // Requests no expectation matches are answered by responder (a simulated
  // system) instead of failing. It runs on the module's calling thread,
  // outside the host's lock, so it may take its time.
  void AnswerWith(Responder responder);

  std::vector<Run> Runs() const;
  std::vector<Argv> Programs() const;    // argument vectors in order
  std::vector<Argv> Unexpected() const;  // requests no expectation matched
  std::vector<Document> Documents() const;
  std::vector<Document> Documents(uint32_t kind) const;
  std::vector<LogLine> Logs() const;
  // True when some line at this level contains the text.
  bool Logged(int32_t level, const std::string& text) const;
  size_t CountLogged(int32_t level, const std::string& text) const;
  void ClearRecords();

  // Ends every hung program with this raw status.
  void EndHungPrograms(int32_t status = 0);
  // Waits until the responder thread has delivered everything queued.
  void Drain();

  // Messages sent to the module are recorded for channel tests.
  size_t ChannelMessagesSent() const;

  static TestHost* Current();

 private:
  static int32_t Callback(const HostRequest* request, HostResult* result);
  int32_t Handle(const HostRequest* request, HostResult* result);
  void OnExecute(uint32_t id, int32_t mode, const std::string& payload);
  void Respond();
  void Answer(uint32_t id, const Expectation& answer);
  void Deliver(uint32_t id, uint32_t type, int32_t value, const std::string& payload);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> work_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread responder_;

  int32_t threshold_ = -1;
  bool refuseChannel_ = false;
  bool quietRefusals_ = false;
  Responder answerer_;
  std::function<void(const Document&)> documentHook_;
  std::vector<std::unique_ptr<Expectation>> expectations_;
  std::vector<Run> runs_;
  std::vector<Argv> unexpected_;
  std::vector<Document> documents_;
  std::vector<LogLine> logs_;
  std::vector<uint32_t> hung_;
  size_t channelMessages_ = 0;
};

// Directory of the captured tool outputs shipped with the tests.
std::string CaptureDirectory();
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testing
}  // namespace nk

#endif
