/*
 * Runs the storage module in the test process against a simulated system and waits for its worker
 * to finish each piece of work. The constructor builds disks, mounts and files from a generated
 * state and installs process-wide hooks, which the destructor takes back. Start runs the blocking
 * start call on its own thread; Send and HotChange then give the module something to do and watch
 * its workDone counter. ColdChange stops it, changes and boots the system, and starts it afresh.
 * Because the hooks and PATH are global to the process, two of these objects must not be alive
 * together.
 */
#include "tests/model/model_server.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <boost/filesystem.hpp>

#include "host/host_interface.h"
#include "host/system_paths.h"
#include "ipc/channel.h"
#include "ipc/pause.h"
#include "manager/module_runtime.h"
#include "manager/storage_manager.h"

namespace nk {
namespace testing {
namespace {

// The blocks are zeroed so that fields not set here have a known value. The reply is dropped;
// callers learn about progress from workDone instead.
void Ioctl(int32_t code, const void* data, size_t length) {
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  request.code = code;
  request.data = data;
  request.length = static_cast<int32_t>(length);
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  IOCTL(&request, &reply);
}

}  // namespace

CModelServer::CModelServer(const GeneratedServer& state) : system_(scratch_ / "root") {
  bridge_.reset(new CToolBridge(system_, scratch_.path()));
  // Copied into a string before setenv, since the pointer getenv returns may not survive a change
  // of the environment.
  const char* path = std::getenv("PATH");
  previousPath_ = path != nullptr ? path : "";
  setenv("PATH", bridge_->searchPath().c_str(), 1);
  SetSystemRootForTests(system_.root());
  // Pauses return at once, so waits made through this handler cost the test no time.
  SetPauseHandlerForTests([](std::chrono::milliseconds) {});
  host_.SetThreshold(0);
  host_.AnswerWith([this](const Argv& argv) { return bridge_->Answer(argv); });

  system_.AddOsDisk();
  for (const GeneratedDisk& disk : state.disks) {
    system_.AddDisk(disk.slot, disk.name, disk.bytes, disk.serial);
    for (bool formatted : disk.formatted) system_.AddPartition(disk.slot, formatted);
  }
  for (const SystemDisk& disk : state.systemDisks) {
    // System disks borrow the size of the first generated disk, so a state that has system disks
    // must also have at least one generated disk.
    system_.AddDisk(disk.slot, disk.name, state.disks[0].bytes, disk.serial);
    for (const SimPartition& partition : disk.partitions)
      system_.AddPartition(disk.slot, partition);
  }
  for (const std::string& swap : state.swaps) system_.AddSwap(swap);
  for (const std::string& directory : state.directories)
    boost::filesystem::create_directories(system_.Local(directory));
  for (const SimMount& mount : state.mounts) system_.AddMount(mount);
  system_.WriteFile("/etc/fstab", state.fstab);
  system_.WriteFile("/etc/samba/smb.conf", state.smbConf);
  system_.WriteFile("/etc/exports", state.exports);
  system_.WriteFile("/etc/tgt/targets.conf", state.targets);
  // Loading comes after the files are written, so that the kernel table and daemon start out in
  // step with them. A failed expectation is recorded, but construction goes on.
  std::string error = system_.LoadExports();
  EXPECT_EQ(error, "") << "the generated exports do not load";
  error = system_.LoadTargets();
  EXPECT_EQ(error, "") << "the generated targets do not load";
  WriteText(directory_.path() + "/tavrin.xml",
            std::string("<Tavrin><SerialNumber value=\"") + kSerial + "\"/></Tavrin>\n");
}

// The worker must be joined before the hooks are reset, as it may still be using them; a thread
// left joinable would also end the process when destroyed.
CModelServer::~CModelServer() {
  Stop();
  host_.Drain();
  StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds(0));
  StorageManager::SetUserLookupForTests(nullptr);
  ResetModuleForTests();
  SetPauseHandlerForTests(nullptr);
  SetSystemRootForTests("");
  setenv("PATH", previousPath_.c_str(), 1);
}

bool CModelServer::Start(bool reload, const std::string& networkstorageXml,
                         const std::string& early) {
  Stop();
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  if (reload) {
    ResetModuleForTests();
    ipc::CChannel::Instance().Shutdown(false);  // as a freshly loaded library has it
  } else {
    ::Open(nullptr, &reply);
  }
  StorageManager::SetIdlePeriodForTests(std::chrono::hours(1));
  // Only the simulated owner is known; any other name fails the lookup.
  StorageManager::SetUserLookupForTests([](const std::string& name, uint32_t& uid, uint32_t& gid) {
    if (name != kSimOwner) return false;
    uid = kSimOwnerId;
    gid = kSimOwnerId;
    return true;
  });
  if (!networkstorageXml.empty()) {
    WriteText(directory_.path() + "/networkstorage.xml", networkstorageXml);
  }
  // Read before anything is sent, so no finished piece is missed. With a base of 5, the wait is
  // for 6, or for 7 when an early request adds a piece of its own.
  uint32_t base = TheStorageManager().workDone.load();
  if (!early.empty()) Ioctl(NK_IOCTL_XML_REQUEST, early.data(), early.size());
  // Cleared before the thread starts; a true left from the previous run would make WaitForWork
  // fail at once.
  returned_ = false;
  worker_ = std::thread([this] {
    Ioctl(NK_IOCTL_START, nullptr, 0);
    returned_ = true;
  });
  if (!WaitForWork(base + (early.empty() ? 1 : 2))) return false;
  return Send("<Zorv Delta=\"0\"><Servers/></Zorv>");
}

// Does nothing when no worker is running, so repeated calls are fine. Close has to come before the
// join, because the start call holds the thread until the module is closed.
void CModelServer::Stop() {
  if (!worker_.joinable()) return;
  ReplyBlock reply;
  std::memset(&reply, 0, sizeof reply);
  ::Close(nullptr, &reply);
  worker_.join();
}

// Each reading is parsed from the text stored beside it, so the two cannot differ. The simulated
// tables are copied in a single WithSystem call.
SystemView CModelServer::View() {
  SystemView view;
  view.root = Local("");
  view.fstabText = ReadSystemFile("/etc/fstab");
  view.smbText = ReadSystemFile("/etc/samba/smb.conf");
  view.exportsText = ReadSystemFile("/etc/exports");
  view.targetsText = ReadSystemFile("/etc/tgt/targets.conf");
  view.fstab = ReadFstab(view.fstabText);
  view.smb = ReadSmb(view.smbText);
  view.exports = ReadExports(view.exportsText);
  view.targets = ReadTargets(view.targetsText);
  bridge_->WithSystem([&](CSimulatedSystem& system) {
    view.disks = system.disks();
    view.mounts = system.mounts();
    view.kernel = system.exportTable();
    view.served = system.targets();
    view.immutable = system.immutable();
    return 0;
  });
  return view;
}

// The counter is read before the request goes out; read afterwards, it might already include this
// piece, and the wait would be for one that never comes.
bool CModelServer::Send(const std::string& text) {
  uint32_t before = TheStorageManager().workDone.load();
  Ioctl(NK_IOCTL_XML_REQUEST, text.data(), text.size());
  return WaitForWork(before + 1);
}

// No request is sent, so a change the module does not notice ends in the deadline of WaitForWork.
bool CModelServer::HotChange(const std::function<void(CSimulatedSystem&)>& change) {
  uint32_t before = TheStorageManager().workDone.load();
  bridge_->WithSystem([&](CSimulatedSystem& system) {
    change(system);
    return 0;
  });
  return WaitForWork(before + 1);
}

bool CModelServer::ColdChange(const std::function<void(CSimulatedSystem&)>& change,
                              std::vector<SimWrite>& bootWrites, std::string& bootFailures) {
  Stop();
  bridge_->WithSystem([&](CSimulatedSystem& system) {
    change(system);
    bootFailures = system.Boot();
    // Taken after Boot, so that the writes made while booting are included. Both outputs are
    // filled even if the start below fails.
    bootWrites = system.TakeWrites();
    return 0;
  });
  return Start(true);
}

// A guard against a worker that never finishes (a hang is a failure of its
// own), not a measure of its speed.
bool CModelServer::WaitForWork(uint32_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (TheStorageManager().workDone.load() < count) {
    // Ends the wait early, since no further work can finish once the start call has returned.
    if (returned_) {
      ADD_FAILURE() << "control code 1 returned while work was waiting: the worker is not running";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the worker did not finish piece " << count;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  host_.Drain();
  return true;
}

}  // namespace testing
}  // namespace nk
