#include "download/progress_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/subprocess.h"
#include "base/threads.h"
#include "download/download_progress.h"

namespace vornelle {
namespace {

constexpr size_t kReadBuffer = 4096;
// A downloader that flushes every progress line would wake the reader (and
// through the queue the main loop) once a line, thousands of times a second.
// After reading all there was, the reader lets output gather for this long:
// the status file is written only every tick, far longer than this, and the
// pipe holds far more than this much output, so the downloader never blocks.
constexpr auto kReadPause = std::chrono::milliseconds(20);

}  // namespace

bool ProgressQueue::offer(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || lines_.size() >= kQueueLines || bytes_ + line.size() > kQueueBytes) return false;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  changed_.notify_one();
  return true;
}

void ProgressQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_one();
}

ProgressQueue::Event ProgressQueue::waitUntil(std::chrono::steady_clock::time_point until,
                                              std::string* line) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, until, [this] { return !lines_.empty() || closed_; });
  if (!lines_.empty()) {
    *line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line->size();
    return Event::line;
  }
  return closed_ ? Event::closed : Event::timeout;
}

void readProgressLines(UniqueFd fd, ProgressQueue* queue, int stopFd) {
  char buffer[kReadBuffer];
  // Only a line that still may be a progress line is kept; others are
  // skipped up to their line end without being stored.
  std::string line;
  bool skipping = false;
  auto keep = [&](std::string_view piece) {
    if (skipping) return;
    line.append(piece);
    const size_t checked = std::min(line.size(), kProgressMarker.size());
    if (line.compare(0, checked, kProgressMarker.substr(0, checked)) != 0) {
      skipping = true;
      line.clear();
    }
  };
  auto finish = [&] {
    if (!skipping && isProgressLine(line)) queue->offer(std::move(line));
    line.clear();
    skipping = false;
  };
  for (;;) {
    const ssize_t n = readUnlessStopped(fd.get(), buffer, sizeof buffer, stopFd);
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        keep(chunk);
        break;
      }
      keep(chunk.substr(0, end + 1));
      finish();
      chunk.remove_prefix(end + 1);
    }
    if (static_cast<size_t>(n) < sizeof buffer) std::this_thread::sleep_for(kReadPause);
  }
  finish();
  // Closing our end first: a downloader still writing then gets a broken
  // pipe instead of blocking the final wait.
  fd.reset();
  queue->close();
}

Status DownloaderOutput::start(UniqueFd out, UniqueFd err) {
  auto stopPipe = makePipe();
  if (!stopPipe) return stopPipe.error();
  stopRead = std::move(stopPipe->first);
  stopWrite = std::move(stopPipe->second);
  auto progress = startThread(readProgressLines, std::move(out), &queue, stopRead.get());
  if (!progress) return progress.error();
  progressReader = std::move(*progress);
  auto errors = startThread(readOutputTail, std::move(err), &said, stopRead.get());
  if (!errors) return errors.error();
  errorReader = std::move(*errors);
  return okStatus();
}

void DownloaderOutput::stop() {
  if (!stopWrite.valid()) return;
  const char stop = 1;
  while (::write(stopWrite.get(), &stop, 1) < 0 && errno == EINTR) {
  }
}

void DownloaderOutput::join() {
  if (progressReader.joinable()) progressReader.join();
  if (errorReader.joinable()) errorReader.join();
}

}  // namespace vornelle
