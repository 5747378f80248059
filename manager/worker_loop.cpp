// Start-up, the worker loop that carries out the host's requests, and the
// refresh cycle that rediscovers the storage and reports it.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <tinyxml2.h>
#include <boost/property_tree/exceptions.hpp>

#include "host/log.h"
#include "ipc/channel.h"
#include "manager/module_settings.h"
#include "manager/slot_watch.h"
#include "manager/storage_manager.h"
#include "operations/mount_points.h"
#include "operations/write_guard.h"

namespace nk {
namespace {

constexpr std::chrono::milliseconds kIdlePeriod(60 * 1000);
constexpr std::chrono::milliseconds kStopPoll(100);
// A change of the slot links is refreshed once no further change came for
// this long (a disk's partition links follow its own), or at the latest
// after the limit.
constexpr std::chrono::milliseconds kSlotSettle(1000);
constexpr std::chrono::milliseconds kSlotWaitLimit(5000);

std::atomic<int64_t> gIdlePeriodForTests{0};  // milliseconds; 0: the real period

std::chrono::milliseconds IdlePeriod() {
  int64_t period = gIdlePeriodForTests.load();
  return period > 0 ? std::chrono::milliseconds(period) : kIdlePeriod;
}

std::mutex gUserLookupMutex;
StorageManager::UserLookup gUserLookupForTests;

bool LookUpUser(const std::string& name, uint32_t& uid, uint32_t& gid) {
  {
    std::lock_guard<std::mutex> lock(gUserLookupMutex);
    if (gUserLookupForTests) return gUserLookupForTests(name, uid, gid);
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  uid = found->pw_uid;
  gid = found->pw_gid;
  return true;
}

// The owner of the storage: the user "admin" when the system has one.
void LookUpOwner(CSystemConfig& config) {
  uint32_t uid = 0;
  uint32_t gid = 0;
  if (LookUpUser(kOwnerUserName, uid, gid)) {
    config.SetOwner(kOwnerUserName, uid, gid);
    return;
  }
  Log(kLogProgress, "User '%s' not found, using root", kOwnerUserName);
}

}  // namespace

void StorageManager::SetIdlePeriodForTests(std::chrono::milliseconds period) {
  gIdlePeriodForTests.store(period.count());
}

void StorageManager::SetUserLookupForTests(UserLookup lookup) {
  std::lock_guard<std::mutex> lock(gUserLookupMutex);
  gUserLookupForTests = std::move(lookup);
}

bool StorageManager::BeginSession() {
  std::lock_guard<std::mutex> lock(stopMutex);
  if (workerRunning.load()) return false;
  size_t dropped = 0;
  if (stopRequested.exchange(false)) {
    std::lock_guard<std::mutex> queue(queueMutex);
    dropped = pendingMessages.size();
    pendingMessages.clear();
  }
  {
    std::lock_guard<std::mutex> save(saveMutex);
    ++session_;
  }
  {
    std::lock_guard<std::mutex> model(modelMutex);
    published_.configRead = false;
    published_.session = session_.load();
  }
  if (dropped > 0) {
    Log(kLogFailure, "%zu request(s) left by the last Close were dropped", dropped);
  }
  return true;
}

void StorageManager::Run() {
  {
    // A Close that came first (the host may call it while this call is still
    // on its way) ends the start at once; from here on Stop waits for us.
    std::lock_guard<std::mutex> lock(stopMutex);
    if (stopRequested.load()) return;
    workerRunning.exchange(true);
  }
  CSlotWatch watch([this] { NoteSlotChange(); });
  watch.Start();
  {
    std::lock_guard<std::mutex> work(workMutex);
    LookUpOwner(config);
    LoadModuleSettings();
    configRead_ = false;
    LoadConfig();
    configRead_ = true;
    // Every disk is judged again against the identity kept for its slot: one
    // may have been put in while the module was not running.
    slots.BeginSession();
    slots.Load(kDiskIdentityFileName);
    FindOsDisk();
    // The first refresh of a session always reports: a module opened again
    // after a Close still knows its disks, so nothing may look changed, and
    // yet the host waits for a status and the restore or update that
    // networkstorage.xml asks for is due now.
    RefreshStorage(true);
    slots.StartUpDone();
    // A disk that left while the module was not running: the boot may have
    // bound its empty mount points where its exports point.
    for (int32_t slot : slots.LeftSlots()) GuardSlotMountPoints(slot);
    config.QueryVersions();
    PublishModel();
  }
  ++workDone;
  WorkerLoop();
  watch.Stop();
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    workerRunning.exchange(false);
  }
  stoppedSignal.notify_all();
}

void StorageManager::WorkerLoop() {
  for (;;) {
    if (stopRequested.load()) return;
    for (const std::string& text : TakePendingMessages()) {
      std::lock_guard<std::mutex> work(workMutex);
      if (ProcessMessageGuarded(text)) {
        RefreshStorage(false);
      } else {
        PublishModel();
      }
      ResumeReturnedDisks();
      ++messagesDone;
      ++workDone;
    }
    if (WaitForWork()) {
      std::lock_guard<std::mutex> work(workMutex);
      RefreshStorage(false);
      ResumeReturnedDisks();
      ++workDone;
    }
  }
}

void StorageManager::EnqueueMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(queueMutex);
  pendingMessages.push_back(text);
  queueSignal.notify_all();
}

std::list<std::string> StorageManager::TakePendingMessages() {
  std::list<std::string> messages;
  std::lock_guard<std::mutex> lock(queueMutex);
  messages.swap(pendingMessages);
  return messages;
}

size_t StorageManager::QueuedMessageCount() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return pendingMessages.size();
}

std::unique_lock<std::mutex> StorageManager::HoldWorkForTests() {
  return std::unique_lock<std::mutex>(workMutex);
}

bool StorageManager::WaitForWork() {
  bool slotsSettled = false;
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
      if (stopRequested.load()) return false;
      // Steady time: a wall clock set back must not hold the refresh back.
      auto due = lastRefresh_ + IdlePeriod();
      auto settled = std::min(lastSlotChange_ + kSlotSettle, firstSlotChange_ + kSlotWaitLimit);
      if (slotChanged_) due = std::min(due, settled);
      auto now = std::chrono::steady_clock::now();
      if (now >= due) {
        slotsSettled = slotChanged_ && now >= settled;
        break;
      }
      if (!pendingMessages.empty()) return false;
      queueSignal.wait_until(lock, due);
    }
  }
  if (slotsSettled) Log(kLogDetail, "Disk slots changed: refreshing");
  return true;
}

void StorageManager::NoteSlotChange() {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!slotChanged_) firstSlotChange_ = now;
    slotChanged_ = true;
    lastSlotChange_ = now;
  }
  queueSignal.notify_all();
}

void StorageManager::Stop() {
  stopRequested.exchange(true);
  // Taking the queue's lock once means the worker is either before its check
  // of the flag or waiting: the wake-up below cannot fall in between.
  { std::lock_guard<std::mutex> lock(queueMutex); }
  queueSignal.notify_all();
  std::unique_lock<std::mutex> lock(stopMutex);
  while (workerRunning.load()) stoppedSignal.wait_for(lock, kStopPoll);
}

bool StorageManager::ProcessMessageGuarded(const std::string& text) {
  try {
    return ProcessMessage(text);
  } catch (const boost::property_tree::ptree_error& error) {
    // A smb.conf that the INI reader rejects ends this request; the next
    // refresh reports whatever state it left.
    Log(kLogFailure, "Cannot read the Samba configuration: %s", error.what());
    return true;
  }
}

void StorageManager::RefreshStorage(bool force) {
  CDiskJudgeScope judge(slots);
  {
    // Changes of the slot links from now on are seen by a later refresh.
    std::lock_guard<std::mutex> lock(queueMutex);
    lastRefresh_ = std::chrono::steady_clock::now();
    slotChanged_ = false;
  }
  try {
    RefreshCycle(force);
  } catch (const boost::property_tree::ptree_error& error) {
    Log(kLogFailure, "Cannot read the Samba configuration: %s", error.what());
  }
  PublishModel();
}

void StorageManager::RefreshCycle(bool force) {
  bool changed = DiscoverDisks();
  if (config.RefreshSystemState()) changed = true;
  if (ReadDisks()) changed = true;
  // Before anything is reported: what was published of a disk that another
  // one replaced is not the new disk's.
  if (WithdrawFormerDisks()) changed = true;
  slots.SaveIfChanged(kDiskIdentityFileName);
  // A disk whose reading did not settle is read again soon.
  if (slots.WantsReading()) NoteSlotChange();
  health_.WatchDisks(disks, std::chrono::steady_clock::now());
  health_.WatchVolumes(disks, config);
  config.CheckRequiredBinaries();
  // What the host was last shown counts, not the last reading: a disk that
  // left its slot, or a change an operation's own inventory refresh saw
  // first (a volume joined with its share as soon as it was mounted), is
  // news to the host.
  if (DisksAsReported() != reportedDisks_) changed = true;

  bool restore = false;
  bool update = false;
  if (!force && !changed) {
    if (!updateGlobalPending) return;
    if (restoreDefaultsPending) {
      restore = true;
    } else {
      update = true;
    }
  } else if (restoreDefaultsPending) {
    restore = true;
  } else if (updateGlobalPending) {
    update = true;
  }
  if (restore) {
    restoreDefaultsPending = false;
    if (RestoreDefaults()) {
      config.RefreshTgtGlobalSettings();
      config.RefreshSystemState();
    }
  } else if (update) {
    updateGlobalPending = false;
    UpdateGlobalSettings();
    config.RefreshTgtGlobalSettings();
    config.RefreshSystemState();
  }

  // A refresh the host's Close cut short read nothing true after it (every
  // program was refused): it reports and saves nothing.
  if (ipc::CChannel::Instance().Closed()) return;
  tinyxml2::XMLDocument document;
  BuildStatus(document);
  SaveConfig(document);
  reportedDisks_ = DisksAsReported();
}

std::string StorageManager::DisksAsReported() const {
  std::string text;
  for (const auto& item : disks) {
    if (IsSystemDisk(item.first)) continue;
    const Disk& disk = item.second;
    text += std::to_string(disk.slot) + (disk.state == kDeleted ? " gone " : " ") + disk.device +
            " " + std::to_string(disk.sizeGiB) + " " + std::to_string(disk.minVolumes) + " " +
            std::to_string(disk.maxVolumes) + "\n";
    for (const auto& entry : disk.volumes) {
      const Volume& volume = entry.second;
      text += " " + std::to_string(entry.first) + " " + volume.device + " " +
              std::to_string(volume.type) + " " + std::to_string(volume.oplocks) + " " +
              volume.location + "\n";
    }
  }
  for (const auto& item : health_.Summaries()) {
    text += std::to_string(item.first) + " health " + item.second.health + " " +
            item.second.detail + "\n";
  }
  return text;
}

}  // namespace nk
