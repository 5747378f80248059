/*
 * Hands each report to the one reporter the whole process shares, after noting a volume's final
 * status in the calling thread's chain of live watches.
 */
#include "operations/status_reporter.h"

#include <atomic>

namespace nk {
namespace {

std::atomic<CStatusReporter*> gReporterForTests{nullptr};
thread_local CFinalReports* tFinalReports = nullptr;

}  // namespace

CStatusReporter* SetStatusReporterForTests(CStatusReporter* reporter) {
  return gReporterForTests.exchange(reporter);
}

CFinalReports::CFinalReports() : outer_(tFinalReports) {
  tFinalReports = this;
}

// Watches must end in reverse order of creation, on the thread that made them; otherwise the chain
// keeps a dangling pointer.
CFinalReports::~CFinalReports() {
  tFinalReports = outer_;
}

bool CFinalReports::Sent(int32_t slot, int32_t volume) const {
  return sent_.count(std::make_pair(slot, volume)) != 0;
}

void SendStatus(const Disk& disk, int32_t code, bool final, int32_t volume) {
  // Noted before the reporter runs, so Sent holds whatever Report does.
  if (final && volume >= 1) {
    for (CFinalReports* watch = tFinalReports; watch != nullptr; watch = watch->outer_) {
      watch->sent_.insert(std::make_pair(disk.slot, volume));
    }
  }
  CStatusReporter* reporter = gReporterForTests.load();
  (reporter != nullptr ? *reporter : HostStatusReporter()).Report(disk, code, final, volume);
}

}  // namespace nk
