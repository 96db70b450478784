// Waits for another process's whole-file lock (flock) to come free: when its
// holder unlocks, closes the file or dies, however it dies. The kernel does
// the waiting, in a thread of the watch's own that blocks every signal; the
// watch shows the end as a descriptor that turns readable, to sleep on beside
// other descriptors (sleepUntil in doorbell.h).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/result.h"

namespace vornelle {

class LockWatch {
 public:
  // Watches the lock on the file open as `file`; the watch holds a shared
  // lock on it for a moment when it comes free, then closes it.
  static Result<LockWatch> start(UniqueFd file);
  // Readable once the lock came free.
  int fd() const { return shared_->readEnd.get(); }
  // A watch that still waits is left to its thread, which ends when the
  // lock comes free or the process ends: its descriptors are never closed
  // under it.
  ~LockWatch();
  LockWatch(LockWatch&&) = default;
  LockWatch& operator=(LockWatch&&) = delete;

 private:
  struct Shared {
    UniqueFd file;
    UniqueFd readEnd;
    UniqueFd writeEnd;
    std::atomic<bool> done{false};
  };
  LockWatch() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vornelle
