// Whether a thread of this process is at work, as the kernel tells it.
#ifndef NKHOST_THREAD_STATE_H
#define NKHOST_THREAD_STATE_H

#include <sys/types.h>

namespace nk {
namespace nkhost {

// True while the thread runs, waits for a processor or waits for the disk
// (the states R and D of /proc/self/task/TID/stat); false while it sleeps
// until something wakes it, and when the kernel does not tell.
bool ThreadAtWork(pid_t tid);

// The kernel's id of the calling thread.
pid_t CurrentThreadId();

}  // namespace nkhost
}  // namespace nk

#endif
