// The module loaded into a test host that serves a simulated server: the
// module's programs run against the simulated system (tools) or for real on
// its root (the helper scripts), and the module is driven through its entry
// points as a host drives it: start-up on a thread of its own (control code
// 1), requests through control code 2, Close.
#ifndef NK_TESTS_MODEL_MODEL_SERVER_H
#define NK_TESTS_MODEL_MODEL_SERVER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/model/generated_state.h"
#include "tests/model/model_checks.h"
#include "tests/model/tool_bridge.h"
#include "tests/support/simulated_system.h"
#include "tests/support/test_host.h"
#include "tests/unit/manager_fixture.h"

namespace nk {
namespace testing {

class CModelServer {
 public:
  explicit CModelServer(const GeneratedServer& state);
  ~CModelServer();
  CModelServer(const CModelServer&) = delete;
  CModelServer& operator=(const CModelServer&) = delete;

  // Starts the module (control code 1) and hands it the serial number; false
  // when the start-up did not finish. Before, a running module is closed;
  // reload: the module is loaded fresh (as a host unloading and loading the
  // library), otherwise opened again as it is. networkstorageXml, when
  // given, is what the start-up finds in networkstorage.xml; early, when
  // given, a request sent before the start.
  bool Start(bool reload = true, const std::string& networkstorageXml = std::string(),
             const std::string& early = std::string());
  // Close, as a host stopping the module.
  void Stop();
  // One request; true once the worker has carried it out.
  bool Send(const std::string& text);
  // A change of the disks while the module runs: true once the module has
  // refreshed after it (its slot watch sees the links change).
  bool HotChange(const std::function<void(CSimulatedSystem&)>& change);
  // A change while the server is off: the module is closed, the change made,
  // the server booted (its boot-time failures go to bootFailures), and the
  // module loaded and started again. The writes the boot made (tgtd opening
  // its LUNs) go to bootWrites.
  bool ColdChange(const std::function<void(CSimulatedSystem&)>& change,
                  std::vector<SimWrite>& bootWrites, std::string& bootFailures);

  TestHost& host() { return host_; }
  CToolBridge& bridge() { return *bridge_; }
  std::string Local(const std::string& absolute) const { return system_.Local(absolute); }
  std::string ReadSystemFile(const std::string& absolute) const {
    return system_.ReadFile(absolute);
  }
  // The files, read as their tools read them, and the simulated system's
  // disks, mount table, export table and targets.
  SystemView View();
  const std::string& work() const { return directory_.path(); }

 private:
  bool WaitForWork(uint32_t count);

  ScratchDirectory scratch_;
  CSimulatedSystem system_;
  std::unique_ptr<CToolBridge> bridge_;
  std::string previousPath_;
  TestHost host_;
  WorkingDirectory directory_;
  std::thread worker_;
  std::atomic<bool> returned_{false};  // control code 1 has returned
};

}  // namespace testing
}  // namespace nk

#endif
