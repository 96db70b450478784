// yt-dlp's standard output: the reader hands over only progress lines, and
// however the lines read, progress is a number within 0..99 that never goes
// back, and the byte counts are never negative.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "check.h"
#include "download/download_progress.h"
#include "download/progress_reader.h"
#include "state/download_status.h"

namespace {

// Checks the figures after one more line; `shown` is the figure before it.
void checkFigures(const vornelle::DownloadProgress& progress, double* shown) {
  vornelle::DownloadStatus status = vornelle::runningStatus();
  progress.fill(&status);
  FUZZ_CHECK(!std::isnan(status.Progress));
  FUZZ_CHECK(status.Progress >= *shown && status.Progress <= vornelle::kRunningCeiling);
  FUZZ_CHECK(status.DownloadedBytes >= 0 && status.TotalBytes >= 0);
  *shown = status.Progress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  vornelle::DownloadProgress progress;
  double shown = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    FUZZ_CHECK(vornelle::isProgressLine(line) == line.starts_with("VN_PROGRESS "));
    progress.apply(line);
    // A line that reads as a position in microseconds stands for ffmpeg's.
    progress.encodedUntil(vornelle::progressNumber(line.substr(0, line.find_first_of(" \n"))));
    checkFigures(progress, &shown);
    at = end;
  }

  // The real reader thread on a pipe: every line it offers is a progress line.
  int fds[2];
  FUZZ_CHECK(::pipe(fds) == 0);
  vornelle::UniqueFd readEnd(fds[0]);
  vornelle::UniqueFd writeEnd(fds[1]);
  vornelle::ProgressQueue queue;
  std::thread reader(vornelle::readProgressLines, std::move(readEnd), &queue, -1);
  std::thread writer([&writeEnd, text] {
    (void)vornelle::writeAll(writeEnd.get(), text, "pipe");
    writeEnd.reset();
  });
  vornelle::DownloadProgress fromReader;
  double shownFromReader = 0;
  for (;;) {
    std::string line;
    const auto event =
        queue.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &line);
    if (event == vornelle::ProgressQueue::Event::closed) break;
    if (event == vornelle::ProgressQueue::Event::timeout) continue;
    FUZZ_CHECK(vornelle::isProgressLine(line));
    FUZZ_CHECK(text.find(line) != std::string_view::npos);
    fromReader.apply(line);
    checkFigures(fromReader, &shownFromReader);
  }
  writer.join();
  reader.join();
  return 0;
}
