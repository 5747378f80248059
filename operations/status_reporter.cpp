#include "operations/status_reporter.h"

#include <atomic>

namespace nk {
namespace {

std::atomic<CStatusReporter*> gReporterForTests{nullptr};

}  // namespace

CStatusReporter* SetStatusReporterForTests(CStatusReporter* reporter) {
  return gReporterForTests.exchange(reporter);
}

void SendStatus(const Disk& disk, int32_t code, bool final, int32_t volume) {
  CStatusReporter* reporter = gReporterForTests.load();
  (reporter != nullptr ? *reporter : HostStatusReporter()).Report(disk, code, final, volume);
}

}  // namespace nk
