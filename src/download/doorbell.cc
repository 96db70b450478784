/*
 * Builds a wake-up between processes from a FIFO and `pselect`. The sleeper hangs a bell, waits on
 * its descriptor with `sleepUntil` and drains it after waking, while a ringer opens the same path
 * just long enough to write one byte. Undrained bytes keep the descriptor readable, so a sleep
 * without a drain before it returns at once.
 */
#include "download/doorbell.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vornelle {
namespace {

bool isFifo(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

Doorbell::Doorbell(std::string path, UniqueFd read, UniqueFd write)
    : path_(std::move(path)), read_(std::move(read)), write_(std::move(write)) {}

Result<Doorbell> Doorbell::hang(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    if (errno != EEXIST) return systemError("mkfifo", path, errno);
    // Whatever holds our name goes: a stale bell, or something planted.
    if (::unlink(path.c_str()) != 0) (void)::rmdir(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0) return systemError("mkfifo", path, errno);
  }
  Cleanup removeFifo([&] { ::unlink(path.c_str()); });
  // Without blocking: opening a FIFO waits for the other end otherwise.
  UniqueFd read(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!read.valid()) return systemError("open", path, errno);
  // Checks the opened descriptor, not the path, since the name could have come to mean another
  // file after `mkfifo`.
  if (!isFifo(read.get())) return Error(path + " is not the doorbell made for it.");
  // Must follow the read end: a non-blocking open for writing fails with ENXIO while the FIFO has
  // no reader.
  UniqueFd write(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!write.valid()) return systemError("open", path, errno);
  removeFifo.dismiss();
  return Doorbell(path, std::move(read), std::move(write));
}

// Reads until the empty FIFO answers EAGAIN. With 100 rings waiting, the reads take 64 and 36
// bytes, and a third ends the loop.
void Doorbell::drain() {
  char rings[64];
  for (;;) {
    const ssize_t n = ::read(read_.get(), rings, sizeof rings);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

Doorbell::~Doorbell() {
  // Runs before the members close their descriptors, so the name goes while the bell can still be
  // read.
  if (read_.valid()) ::unlink(path_.c_str());
}

bool ringDoorbell(const std::string& path) {
  // ENXIO: nobody sleeps on it; ENOENT: no such bell (any more).
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid() || !isFifo(fd.get())) return false;
  const char ring = 1;
  for (;;) {
    if (::write(fd.get(), &ring, 1) == 1) return true;
    if (errno != EINTR) return errno == EAGAIN;  // full: rung already
  }
}

Result<WakeUp> sleepUntil(std::initializer_list<int> fds,
                          std::chrono::steady_clock::time_point until, const sigset_t* mask) {
  fd_set readable;
  FD_ZERO(&readable);
  int top = -1;
  for (int fd : fds) {
    // `FD_SET` with a number outside this range would write beyond the set.
    if (fd < 0 || fd >= FD_SETSIZE) {
      return Error("Descriptor " + std::to_string(fd) + " is beyond what select can wait for.");
    }
    FD_SET(fd, &readable);
    top = std::max(top, fd);
  }
  // A deadline already past becomes zero, which makes `pselect` look once without sleeping.
  const auto left = std::max(until - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  // `tv_nsec` must stay below one second, so 2.5 s is split into 2 and 500000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
  const int ready = ::pselect(top + 1, &readable, nullptr, nullptr, &timeout, mask);
  if (ready < 0) {
    if (errno == EINTR) return WakeUp{WakeUp::Cause::signal};
    return systemError("pselect", "", errno);
  }
  // With several descriptors ready, the first in the caller's order is reported.
  size_t index = 0;
  for (int fd : fds) {
    if (ready > 0 && FD_ISSET(fd, &readable)) return WakeUp{WakeUp::Cause::ready, index};
    ++index;
  }
  return WakeUp{WakeUp::Cause::timeout};
}

}  // namespace vornelle
