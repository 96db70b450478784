#include "state/status_ticker.h"

#include <sys/stat.h>

#include <utility>

#include "base/atomic_file.h"
#include "base/termination.h"
#include "state/download_status.h"

namespace vornelle {
namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

StatusTicker::StatusTicker(std::string statusFile, std::string cancelFile)
    : statusFile_(std::move(statusFile)),
      cancelFile_(std::move(cancelFile)),
      next_(Clock::now() + kStatusTick) {}

bool StatusTicker::tick(const DownloadStatus& running) {
  const bool marked = fileExists(cancelFile_);
  // The record is rewritten also when the work stops: ending it (killing
  // yt-dlp, taking a placement back) may take a while.
  (void)writeJSON(statusFile_, statusJson(running));
  if (marked) tickSawCancel_ = true;
  const auto now = Clock::now();
  while (next_ <= now) next_ += kStatusTick;
  return marked || terminationRequested();
}

bool StatusTicker::cancelAsked() const { return tickSawCancel_ || fileExists(cancelFile_); }

}  // namespace vornelle
