#include "base/output_tail.h"

#include <unistd.h>

#include <cerrno>

namespace vornelle {

void OutputTail::append(std::string_view bytes) {
  kept_.append(bytes);
  // Dropping the front only once twice the limit has gathered keeps the
  // copying linear in what is read.
  if (limit_ != 0 && kept_.size() > 2 * limit_) {
    kept_.erase(0, kept_.size() - limit_);
    dropped_ = true;
  }
}

std::string OutputTail::text() const {
  if (!dropped()) return kept_;
  std::string_view tail = kept_;
  tail.remove_prefix(tail.size() - limit_);
  const size_t lineStart = tail.find('\n');
  if (lineStart != std::string_view::npos && lineStart + 1 < tail.size()) {
    tail.remove_prefix(lineStart + 1);
  }
  return std::string(tail);
}

void readOutputTail(UniqueFd fd, OutputTail* tail, int stopFd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = readUnlessStopped(fd.get(), buffer, sizeof buffer, stopFd);
    if (n <= 0) break;
    tail->append(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

}  // namespace vornelle
