// A doorbell between processes: a named FIFO that one process sleeps on and
// any process of the same user rings by writing a byte into it. A ring is
// never lost: the byte stays until the sleeper drains it, however soon after
// its last look the ring came. Nobody who rings ever waits: a bell whose
// sleeper is gone refuses the ring at once, and a full one is rung already.
// Callers ignore SIGPIPE (every role of this program does): a sleeper that
// leaves just as it is rung turns the ring into a failed write.
#pragma once

#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include "base/files.h"
#include "base/result.h"

namespace vornelle {

class Doorbell {
 public:
  // Makes the FIFO `path` (0600) and opens it to sleep on. A leftover of that
  // name, from a sleeper that died, is replaced.
  static Result<Doorbell> hang(const std::string& path);
  // Readable once rung.
  int fd() const { return read_.get(); }
  // Takes the rings that came, so that the next sleep waits for a new one.
  void drain();
  // Removes the name first: a ring then finds nobody.
  ~Doorbell();
  Doorbell(Doorbell&&) = default;
  Doorbell& operator=(Doorbell&&) = delete;

 private:
  Doorbell(std::string path, UniqueFd read, UniqueFd write);
  std::string path_;
  UniqueFd read_;
  // The sleeper's own writer: a ringer letting go never leaves the FIFO
  // without one, which would make it read as ended for good.
  UniqueFd write_;
};

// Rings the bell at `path`: true when a sleeper's bell took the ring.
bool ringDoorbell(const std::string& path);

// Sleeps until one of `fds` is readable, `until` passes, or a signal comes.
// `mask` (when given) is the signal mask while asleep: signals the caller
// holds back everywhere else (HoldTermination) come through only here, so
// one that came since the caller last looked still ends this sleep at once.
struct WakeUp {
  enum class Cause { ready, timeout, signal } cause = Cause::timeout;
  size_t index = 0;  // which of `fds`, for Cause::ready
};
Result<WakeUp> sleepUntil(std::initializer_list<int> fds,
                          std::chrono::steady_clock::time_point until, const sigset_t* mask);

}  // namespace vornelle
