// The download worker (`worker <id>`): runs yt-dlp for one download, turns
// its progress into the status file twice a second, obeys the cancel marker,
// places the finished video and writes the final status last.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "channel.h"
#include "message.h"
#include "result.h"
#include "state_store.h"

namespace vornelle {

// Reads the request from standard input. Success for "done" and "cancelled".
Status runDownload(const std::string& stateDir, const std::string& id);

// The most input a worker reads: every request the host accepts, as the
// host hands it on. Re-encoding grows a frame at worst about 32-fold: an
// empty cookie "{}," is written out with all seven of its fields (a "&",
// written as its six-byte escape, grows only six-fold).
inline constexpr size_t kWorkerInputLimit = 40 * kMaxFrame;
// The request: the first JSON document within kWorkerInputLimit bytes of `fd`.
Result<message> readWorkerRequest(int fd);

// The hand-over of progress lines between the reader thread and the main
// loop, in order. The reader never waits: a line offered while the queue
// holds kQueueLines lines or kQueueBytes bytes is dropped. A stream change or
// the start of post-processing is one line among many, and must not be lost
// to a burst of byte counts just before it.
class progressQueue {
 public:
  enum class Event { line, closed, timeout };
  static constexpr size_t kQueueLines = 256;
  static constexpr size_t kQueueBytes = 256 * 1024;

  // False when the line was dropped because the queue was full (or closed).
  bool offer(std::string line);
  // Only the reader closes; lines still in the queue are delivered first.
  void close();
  // Waits until a line is there (the oldest is taken), the queue is closed,
  // or `until` has come.
  Event waitUntil(std::chrono::steady_clock::time_point until, std::string* line);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

// The reader thread's work: reads `fd` to its end through a 4096-byte buffer,
// offers every progress line (of any length, the last one possibly without
// its line end), then closes `fd` and the queue.
void readProgressLines(UniqueFd fd, progressQueue* queue);

// Where the first JSON value in `text` ends (after leading white space), or
// text.size() when it runs to the end or is cut short; the decoder then
// judges whatever it is given.
size_t firstJsonValueEnd(std::string_view text);

}  // namespace vornelle
