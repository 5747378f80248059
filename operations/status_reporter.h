// The per-operation status reports: every step of a storage operation tells
// how its disk, or one of its volumes, is doing. The storage manager sends
// them to the host as status documents (manager/operation_status.cpp); a test
// may put a reporter of its own in place to watch them.
#ifndef NK_OPERATIONS_STATUS_REPORTER_H
#define NK_OPERATIONS_STATUS_REPORTER_H

#include <cstdint>
#include <set>
#include <utility>

#include "operations/disk.h"

namespace nk {

class CStatusReporter {
 public:
  virtual ~CStatusReporter() = default;
  // volume < 1: the disk itself. Codes are 0 or negative; a report that is
  // not final tells of work in progress.
  virtual void Report(const Disk& disk, int32_t code, bool final, int32_t volume) = 0;
};

// The storage manager's reporter: a status document to the host per report.
CStatusReporter& HostStatusReporter();

// Tests only: reports go to reporter from now on (null: to the host again).
// Returns the reporter put in place before.
CStatusReporter* SetStatusReporterForTests(CStatusReporter* reporter);

// One report to the reporter in place.
void SendStatus(const Disk& disk, int32_t code, bool final, int32_t volume);

// Notes, for as long as it lives, which volumes the calling thread's reports
// gave a final status (watches nest: each sees the reports made in its life).
class CFinalReports {
 public:
  CFinalReports();
  ~CFinalReports();
  CFinalReports(const CFinalReports&) = delete;
  CFinalReports& operator=(const CFinalReports&) = delete;

  bool Sent(int32_t slot, int32_t volume) const;

 private:
  friend void SendStatus(const Disk& disk, int32_t code, bool final, int32_t volume);
  CFinalReports* outer_;
  std::set<std::pair<int32_t, int32_t>> sent_;
};

}  // namespace nk

#endif
