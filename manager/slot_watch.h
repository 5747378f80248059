// Watches the directory of the slot links (/dev/disk/by-slot/) and calls back
// whenever a link comes or goes: a disk pulled or put in. The directory may
// not exist yet (no slot disk since the boot); then the nearest directory
// above it is watched until it appears.
#ifndef NK_MANAGER_SLOT_WATCH_H
#define NK_MANAGER_SLOT_WATCH_H

#include <functional>
#include <string>
#include <thread>

namespace nk {

// The directory of the slot links.
constexpr const char kSlotDirectory[] = "/dev/disk/by-slot";

class CSlotWatch {
 public:
  // changed runs on the watch's own thread, once for each batch of changes;
  // it must not call the host (a host expects its own threads only).
  explicit CSlotWatch(std::function<void()> changed);
  ~CSlotWatch();
  CSlotWatch(const CSlotWatch&) = delete;
  CSlotWatch& operator=(const CSlotWatch&) = delete;

  // Places the watch and starts its thread. False (and logged) when the
  // system offers no watch: the refreshes then find the changes alone.
  bool Start();
  // Ends the thread; the callback is not called after this returns.
  void Stop();

 private:
  // Watches the slot directory, or the nearest directory above it that
  // exists. True when the slot directory itself is watched.
  bool Arm();
  void Watch();
  // Reads the pending events; true when the slot links changed.
  bool ReadEvents();

  std::function<void()> changed_;
  int inotify_ = -1;
  int wake_ = -1;   // written by Stop
  int watch_ = -1;  // the one watch placed
  bool onSlots_ = false;
  std::string next_;  // watching a directory above: the name that leads down
  std::thread thread_;
};

}  // namespace nk

#endif
