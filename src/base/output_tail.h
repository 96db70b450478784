// The end of what a program says, within a fixed size. yt-dlp's standard
// error is read as it comes, so that it never waits on a full pipe, and only
// its last bytes are kept: enough for the reason of a failure and its log,
// never more memory than the limit allows, however much it prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/files.h"

namespace vornelle {

// How much of yt-dlp's standard error is kept.
inline constexpr size_t kOutputTailLimit = 64 * 1024;

// Not shared between threads: one thread appends, and the text is read once
// that thread has been joined.
class OutputTail {
 public:
  // A limit of 0 keeps everything.
  explicit OutputTail(size_t limit = kOutputTailLimit) : limit_(limit) {}

  void append(std::string_view bytes);
  // The last `limit` bytes at most; when earlier bytes were dropped, from the
  // first whole line within them on (a line longer than the limit stays cut).
  std::string text() const;
  bool dropped() const { return dropped_ || (limit_ != 0 && kept_.size() > limit_); }

 private:
  size_t limit_;
  std::string kept_;
  bool dropped_ = false;
};

// Reads `fd` to its end (or a read failure) into `tail`, then closes it: the
// body of the thread that drains a program's standard error.
void readOutputTail(UniqueFd fd, OutputTail* tail, int stopFd = -1);

}  // namespace vornelle
