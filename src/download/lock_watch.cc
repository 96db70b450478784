#include "download/lock_watch.h"

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/subprocess.h"
#include "base/threads.h"

namespace vornelle {

Result<LockWatch> LockWatch::start(UniqueFd file) {
  auto pipe = makePipe();
  if (!pipe) return pipe.error();
  LockWatch watch;
  watch.shared_ = std::make_shared<Shared>();
  watch.shared_->file = std::move(file);
  watch.shared_->readEnd = std::move(pipe->first);
  watch.shared_->writeEnd = std::move(pipe->second);

  // The thread takes no signal: those the process waits for reach the
  // thread that sleeps on the watch, and none restarts or cuts the wait here.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  Cleanup restoreMask([&] { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
  auto thread = startThread([state = watch.shared_] {
    // Any other failure reads as freed too: the watcher looks again.
    (void)flockRetrying(state->file.get(), LOCK_SH);
    state->file.reset();
    const char freed = 1;
    while (::write(state->writeEnd.get(), &freed, 1) < 0 && errno == EINTR) {
    }
    state->done.store(true);
  });
  if (!thread) return thread.error();
  watch.thread_ = std::move(*thread);
  return watch;
}

LockWatch::~LockWatch() {
  if (!thread_.joinable()) return;
  if (shared_->done.load()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace vornelle
