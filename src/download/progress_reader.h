// yt-dlp's output, read beside the worker's main loop so that yt-dlp never
// waits on a full pipe. A reader thread reads standard output to its end and
// hands over every progress line, in order, through a bounded queue; other
// output is skipped without being stored. The reader never waits on the main
// loop: a line offered to a full queue is dropped. A second thread keeps the
// last of standard error (output_tail.h): the reason of a failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/output_tail.h"
#include "base/result.h"

namespace vornelle {

// The hand-over between the reader thread and the main loop. A line offered
// while the queue holds kQueueLines lines or kQueueBytes bytes is dropped. A
// stream change or the start of post-processing is one line among many, and
// must not be lost to a burst of byte counts just before it.
class ProgressQueue {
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

// The reader thread's work: reads `fd` to its end (or until `stopFd` is
// readable) through a 4096-byte buffer, offers every progress line (of any
// length, the last one possibly without its line end), then closes `fd` and
// the queue.
void readProgressLines(UniqueFd fd, ProgressQueue* queue, int stopFd = -1);

// Both of yt-dlp's pipes and their readers. The readers end once yt-dlp and
// every child it started have closed the pipes, or once stop() is called: a
// process that escaped yt-dlp's group (or a descriptor some close failed to
// free) may keep a pipe open for ever.
struct DownloaderOutput {
  ProgressQueue queue;  // standard output's progress lines
  OutputTail said;      // standard error's end; read it after join()
  std::thread progressReader;
  std::thread errorReader;
  UniqueFd stopRead, stopWrite;  // the readers' stop: readable once stop() wrote to it

  // Starts both threads. When one cannot be started it fails, and the pipe
  // that thread was to read is closed.
  Status start(UniqueFd out, UniqueFd err);
  // Ends both readers as if their pipes had ended; what they read so far stays.
  void stop();
  // Waits for the threads that were started; again, it does nothing.
  void join();
};

}  // namespace vornelle
