// How the programs of the simulated server run.
//
// The module asks the host for its programs; the host of the model test
// answers tools from the simulated system and runs the helper scripts for
// real, as bash processes on the system root. Those scripts call tools in
// turn (mount, umount, mountpoint, findmnt, wipefs, tgt-admin, id, chown):
// a directory first in their PATH holds, under each of those names, the
// program nk_sim_tool, which hands its argument vector over a Unix socket to
// the bridge and prints what the simulated system answers. So a mount made by
// the mount script is in the mount table that lsblk and the module read next.
#ifndef NK_TESTS_MODEL_TOOL_BRIDGE_H
#define NK_TESTS_MODEL_TOOL_BRIDGE_H

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/simulated_system.h"
#include "tests/support/test_host.h"

namespace nk {
namespace testing {

// Exit code nk_sim_tool reads as "run the real program instead".
constexpr int kSimPassThrough = 250;

class CToolBridge {
 public:
  // scratch: a private directory for the socket and the tool directory.
  CToolBridge(CSimulatedSystem& system, const std::string& scratch);
  ~CToolBridge();
  CToolBridge(const CToolBridge&) = delete;
  CToolBridge& operator=(const CToolBridge&) = delete;

  // The PATH the module and its scripts see.
  const std::string& searchPath() const { return path_; }

  // The host's answer to one of the module's program requests.
  ProgramAnswer Answer(const Argv& argv);
  // A helper script of scripts/, run with bash on the system root.
  ProgramAnswer RunScript(const Argv& argv);

  // The simulated system, locked against the scripts' tool calls.
  template <typename F>
  auto WithSystem(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(system_);
  }

 private:
  void Serve();
  void ServeOne(int connection);

  CSimulatedSystem& system_;
  std::mutex mutex_;
  std::string socket_;
  std::string path_;
  int listener_ = -1;
  bool stopping_ = false;
  std::thread server_;
};

}  // namespace testing
}  // namespace nk

#endif
