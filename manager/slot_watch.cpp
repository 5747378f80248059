#include "manager/slot_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/log.h"
#include "host/system_paths.h"

namespace nk {
namespace {

// A link added, removed or replaced (udev renames a new link into place).
constexpr uint32_t kLinkEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The watched directory itself went away.
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string NameIn(const std::string& parent, const std::string& path) {
  std::string rest = path.substr(parent == "/" ? 1 : parent.size() + 1);
  return rest.substr(0, rest.find('/'));
}

bool IsDirectory(const std::string& absolute) {
  struct stat info;
  return stat(SystemPath(absolute).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

CSlotWatch::CSlotWatch(std::function<void()> changed) : changed_(std::move(changed)) {}

CSlotWatch::~CSlotWatch() {
  Stop();
}

bool CSlotWatch::Start() {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool ready = inotify_ >= 0 && wake_ >= 0;
  if (ready) {
    Arm();
    ready = watch_ >= 0;
  }
  if (!ready) {
    Log(kLogFailure, "Cannot watch %s for disks that come and go: %s", kSlotDirectory,
        std::strerror(errno));
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Watch(); });
  return true;
}

void CSlotWatch::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (inotify_ >= 0) close(inotify_);
  if (wake_ >= 0) close(wake_);
  inotify_ = wake_ = watch_ = -1;
}

bool CSlotWatch::Arm() {
  if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);  // may be gone already
  watch_ = -1;
  onSlots_ = false;
  next_.clear();
  std::string path = kSlotDirectory;
  for (;;) {
    bool slots = path == kSlotDirectory;
    uint32_t mask = slots ? kLinkEvents | kGoneEvents : IN_CREATE | IN_MOVED_TO | kGoneEvents;
    watch_ = inotify_add_watch(inotify_, SystemPath(path).c_str(), mask | IN_ONLYDIR);
    if (watch_ >= 0) {
      onSlots_ = slots;
      if (!slots) next_ = NameIn(path, kSlotDirectory);
      break;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || path == "/") return false;
    path = ParentOf(path);
  }
  // The directory below may have appeared before the watch was placed.
  if (!onSlots_ && IsDirectory(path == "/" ? "/" + next_ : path + "/" + next_)) return Arm();
  return onSlots_;
}

bool CSlotWatch::ReadEvents() {
  alignas(struct inotify_event) char buffer[4096];
  bool changed = false;
  bool rearm = false;
  for (;;) {
    ssize_t length = read(inotify_, buffer, sizeof buffer);
    if (length <= 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const struct inotify_event* event =
          reinterpret_cast<const struct inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        changed = true;  // events were lost: the links may have changed
        rearm = true;
        continue;
      }
      if (event->wd != watch_) continue;  // a watch replaced before
      if (event->mask & kGoneEvents) {
        changed = changed || onSlots_;
        rearm = true;
      } else if (onSlots_) {
        changed = true;
      } else if (event->len > 0 && next_ == event->name) {
        rearm = true;
      }
    }
  }
  if (rearm) {
    bool before = onSlots_;
    // The slot directory came (its links with it) or went.
    if (Arm() != before) changed = true;
  }
  return changed;
}

void CSlotWatch::Watch() {
  for (;;) {
    struct pollfd waits[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // The watch ends here; the refreshes find later changes alone.
      changed_();
      return;
    }
    if (waits[1].revents != 0) return;
    if (waits[0].revents != 0 && ReadEvents()) changed_();
  }
}

}  // namespace nk
