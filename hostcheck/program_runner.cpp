#include "hostcheck/program_runner.h"

namespace nk {
namespace hostcheck {

CProgramRunner::~CProgramRunner() {
  // Only threads that have returned are left to join by now.
  JoinAll();
}

CProgramRunner::LaunchPtr CProgramRunner::Start(const std::vector<std::string>& argv, int flags) {
  LaunchPtr launch = std::make_shared<Launch>();
  launch->argv = argv;
  Launch* raw = launch.get();
  launch->starter = std::thread([raw, argv, flags] {
    ipc::ClientPtr client = ipc::RunCommand(argv, flags);
    {
      std::lock_guard<std::mutex> lock(raw->mutex);
      raw->client = client;
    }
    raw->answered.notify_all();
  });
  std::lock_guard<std::mutex> lock(mutex_);
  launches_.push_back(launch);
  return launch;
}

ipc::ClientPtr CProgramRunner::WaitAnswered(const LaunchPtr& launch,
                                            std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(launch->mutex);
  launch->answered.wait_for(lock, limit, [&] { return launch->client != nullptr; });
  return launch->client;
}

bool CProgramRunner::WaitEnded(const ipc::ClientPtr& client, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(client->mutex);
  return client->changed.wait_for(
      lock, limit, [&] { return client->state_ == ipc::kEnded || client->state_ == ipc::kFailed; });
}

void CProgramRunner::JoinAll() {
  std::list<LaunchPtr> launches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    launches.swap(launches_);
  }
  for (const LaunchPtr& launch : launches) {
    if (launch->starter.joinable()) launch->starter.join();
  }
}

}  // namespace hostcheck
}  // namespace nk
