// The module's one central object: the system configuration model, the
// inventory of slot disks, the queue of the host's XML requests and the worker
// that carries them out and keeps the picture of the storage fresh.
#ifndef NK_MANAGER_STORAGE_MANAGER_H
#define NK_MANAGER_STORAGE_MANAGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "manager/health_watch.h"
#include "manager/host_message.h"
#include "manager/slot_states.h"
#include "manager/status_model.h"
#include "operations/disk.h"
#include "sysconfig/system_config.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace nk {

// The configuration and last status document, in the host's working directory.
constexpr const char kConfigFileName[] = "networkstorage.xml";
// The server's serial number, kept by another module of the host.
constexpr const char kSerialFileName[] = "tavrin.xml";
// The user that owns the storage when it exists.
constexpr const char kOwnerUserName[] = "admin";

// What IsOsDisk answers.
enum OsDiskAnswer : int {
  kNotOsDisk = 0,
  kIsOsDisk = 1,
  kOsDiskUnknown = 2,
};

// Saves the status document as networkstorage.xml without its passwords.
void SaveStatusWithoutPasswords(const tinyxml2::XMLDocument& document);

class StorageManager {
 public:
  StorageManager() { config.withheld = &slots; }
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // ---- configuration file (config_file.cpp) ----
  // Takes back the pending global actions and the host's global settings.
  void LoadConfig();
  // Sends the document and saves a copy of it without passwords.
  void SaveConfig(const tinyxml2::XMLDocument& document);
  // Saves a status document as networkstorage.xml without its passwords. The
  // worker's saves (model null) always write; a save built from a published
  // model writes only once networkstorage.xml has been read in its session,
  // never once that session has ended, and never over a status of a later
  // step.
  void SaveStatusFile(const tinyxml2::XMLDocument& document, const StatusModel* model);
  // Writes the indented document so that path always holds a complete old or
  // new content, even across a crash or a power cut. On failure error (when
  // given) receives the reason.
  static bool SaveXmlSafely(const tinyxml2::XMLDocument& document, const std::string& path,
                            std::string* error = nullptr);
  // Parses path, falling back to (and restoring) path + ".bak".
  static bool LoadXmlWithBackup(tinyxml2::XMLDocument& document, const std::string& path);

  // ---- operating-system disk (os_disk.cpp) ----
  // Finds every whole disk that carries the root filesystem.
  void FindOsDisk();
  int IsOsDisk(const std::string& device) const;

  // ---- disk discovery (disk_discovery.cpp) ----
  bool DiscoverDisks();
  bool MergeDisks(const std::map<int32_t, Disk>& found);

  // ---- disks that leave their slot, come back, are replaced or fail
  // (slot_turnover.cpp); what each slot holds is the slot states' ----
  // After a discovery: tells the slot states where each slot's link leads
  // (the disks of the system slots are the system's, and stay so).
  void NoteSlots(const std::set<int32_t>& system);
  // A disk the system uses: never listed, never touched.
  bool IsSystemDisk(int32_t slot) const;
  // The inventory of every disk in its slot, each judged on its reading
  // before its volumes are joined. True when a disk changed.
  bool ReadDisks();
  // Withdraws what was published of the former disk of every slot where
  // another disk stands; true when one was withdrawn.
  bool WithdrawFormerDisks();
  // Before a request on the slot: one more try when its withdrawal is due.
  void RetryWithdrawal(int32_t slot);
  // Publishes again the volumes of disks that came back to their slot.
  void ResumeReturnedDisks();

  // ---- status reports (status_report.cpp) ----
  // Fills an empty document with the full status, sends it and saves it.
  void BuildStatus(tinyxml2::XMLDocument& document);
  // The filling alone, after a fresh reading of the tgt settings.
  void FillStatus(tinyxml2::XMLDocument& document);

  // ---- the model the host's threads read (published_model.cpp) ----
  // The status model of the live inventory and configuration (worker only).
  StatusModel CaptureModel() const;
  // Worker: makes the live model the one the host's threads read.
  void PublishModel();
  // Any thread: a copy of the model as the worker's last completed step
  // left it, taken under a short lock.
  StatusModel PublishedModel();
  std::string PublishedTgtadmVersion();

  // ---- global settings (global_settings.cpp) ----
  bool RestoreDefaults();
  void UpdateGlobalSettings();

  // ---- start-up and worker loop (worker_loop.cpp) ----
  // Open: a new session begins unless a worker still runs (false then). A
  // Close from here on ends the session, also a start still on its way; the
  // requests a Close left in the queue are dropped.
  bool BeginSession();
  void Run();
  void Stop();
  void RefreshStorage(bool force);
  // The slot watch: a disk link came or went. The worker refreshes once the
  // links have settled.
  void NoteSlotChange();

  // ---- host messages (host_messages.cpp, volume_requests.cpp) ----
  void HandleMessage(const char* bytes, int32_t length);
  bool ProcessMessage(const std::string& text);
  // address may be null (no address given).
  bool ConfigureVolume(int32_t volume, int32_t slot, int32_t type, const char* address,
                       int oplocks);
  void RepartitionDisk(int32_t slot, int32_t count);
  // The final status of a volume request that reported none itself: 0 when
  // it was carried out, otherwise what its first step fails with.
  static int32_t FinalStatusOf(int32_t type, int32_t current, bool done);

  // Tests only: the longest time between two refreshes of the worker (a zero
  // duration restores the minute).
  static void SetIdlePeriodForTests(std::chrono::milliseconds period);
  // Tests only: replaces the password-database lookup of the owner user (an
  // empty function restores it).
  using UserLookup = std::function<bool(const std::string& name, uint32_t& uid, uint32_t& gid)>;
  static void SetUserLookupForTests(UserLookup lookup);

  // ---- the queue of the host's requests (worker_loop.cpp) ----
  // Any thread: queues one request text and wakes the worker.
  void EnqueueMessage(const std::string& text);
  // Takes every queued request, oldest first.
  std::list<std::string> TakePendingMessages();
  // How many requests are queued.
  size_t QueuedMessageCount();
  // Tests only: holds the worker between two pieces of work while the lock
  // lives, so that a test may read what the worker changes.
  std::unique_lock<std::mutex> HoldWorkForTests();

  CSystemConfig config;
  std::map<int32_t, Disk> disks;
  // Which disk each slot holds and the module's judgement of it.
  CSlotStates slots;
  std::atomic<bool> workerRunning{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> repartitioning{false};
  bool restoreDefaultsPending = false;
  bool updateGlobalPending = false;
  // The disk that carries the operating system (the first of osDevices).
  std::string osDevice;
  // Every whole disk under the root filesystem: more than one when the root
  // lies on LVM, RAID or another device-mapper stack spanning disks.
  std::vector<std::string> osDevices;
  // Pieces of work the worker has finished: start-up, each message with its
  // refresh, each quiet-time refresh. Tests wait on it.
  std::atomic<uint32_t> workDone{0};
  // Of those, the messages: each counted once the worker has finished it
  // and its refresh.
  std::atomic<uint32_t> messagesDone{0};

 private:
  // Guarded by queueMutex; the worker waits on queueSignal for a request.
  std::list<std::string> pendingMessages;
  std::mutex queueMutex;
  std::condition_variable queueSignal;
  // Held by the worker while it starts up, processes a message or refreshes.
  // Host threads never take it: they read the published model. Always taken
  // before queueMutex.
  std::mutex workMutex;

  void WorkerLoop();
  // Waits for a message, the stop, the longest time between refreshes or a
  // settled change of the slot links. True when a refresh is due.
  bool WaitForWork();
  // ProcessMessage and the refresh cycle, kept from letting a rejected
  // smb.conf text leave the worker.
  bool ProcessMessageGuarded(const std::string& text);
  void RefreshCycle(bool force);
  // What of the disks the full status shows, to compare with the last
  // report (worker only).
  std::string DisksAsReported() const;
  std::string reportedDisks_;

  void ResumeReturnedDisksUnguarded();
  // Withdraws what was published of the former disk of the slot.
  bool WithdrawFormerDisk(int32_t slot);
  // After a disk's inventory (listed: lsblk gave its rows): a failing disk
  // named once, and what the joins found.
  void NoteReading(Disk& disk, bool listed);
  // The disks' and volumes' health (worker only).
  CHealthWatch health_;

  // Stop waits here for the worker to leave its loop.
  std::mutex stopMutex;
  std::condition_variable stoppedSignal;

  // Guarded by queueMutex: when the last refresh began, and the slot links'
  // changes not refreshed yet.
  std::chrono::steady_clock::time_point lastRefresh_;
  bool slotChanged_ = false;
  std::chrono::steady_clock::time_point firstSlotChange_;
  std::chrono::steady_clock::time_point lastSlotChange_;

  // The answers to requests are built and queued one at a time, so that
  // they reach the host in the order of the queue.
  std::mutex previewMutex;
  // Guarded by modelMutex: the model the host's threads read.
  std::mutex modelMutex;
  StatusModel published_;
  // Worker only: networkstorage.xml has been read in this session.
  bool configRead_ = false;
  // Saves of networkstorage.xml come from the worker and from the answers
  // to requests. Under saveMutex: the generation of the newest saved, and
  // the session (counted by Open) a save must belong to.
  std::mutex saveMutex;
  uint64_t savedGeneration_ = 0;
  std::atomic<uint64_t> session_{0};
};

}  // namespace nk

#endif
