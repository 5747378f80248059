// The host check's end of the process channel: the module's own channel
// (ipc/channel.h) carries every request and answer; this puts the host's
// callback under it, notes every message on the way in for the checks, and
// takes care of answers the host hands over inside the callback that carried
// the request (the channel holds its lock there, so they are delivered from
// a thread of this module once the callback has returned).
#ifndef NK_HOSTCHECK_HOST_CHANNEL_H
#define NK_HOSTCHECK_HOST_CHANNEL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "hostcheck/channel_recorder.h"

namespace nk {
namespace hostcheck {

class CHostChannel {
 public:
  CHostChannel() = default;
  ~CHostChannel();
  CHostChannel(const CHostChannel&) = delete;
  CHostChannel& operator=(const CHostChannel&) = delete;

  // Registers the sender with the module's channel (Load).
  void Register();
  // The thread of IOCTL code 1; starts the late delivery of answers given
  // inside the callback.
  void Start(std::thread::id moduleThread);
  // Ends every wait of the channel and refuses new starts (Close), then stops
  // the late delivery.
  void Shutdown();

  // IOCTL code 4: 0 when the message was taken, -1 when it was refused.
  int32_t Inbound(const void* message, int32_t length);

  CChannelRecorder& Recorder() { return recorder_; }

 private:
  bool Send(void* buffer, size_t size);
  void DeliverLate();

  CChannelRecorder recorder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id moduleThread_;
  std::deque<std::string> late_;
  bool stopping_ = false;
  std::thread deliverer_;
};

}  // namespace hostcheck
}  // namespace nk

#endif
