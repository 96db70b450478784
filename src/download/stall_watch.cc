#include "download/stall_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/process_io.h"

namespace vornelle {

HelperIo groupHelperIo(int group, bool wholeGroup) {
  HelperIo io;
  uint64_t sum = 0;
  bool counted = true;
  for (const GroupMember& member : processGroupMembers(group)) {
    if (!wholeGroup &&
        (member.pid == group || (member.name != "ffmpeg" && member.name != "ffprobe"))) {
      continue;
    }
    io.running = true;
    const auto bytes = processIoBytes(member.pid);
    if (!bytes) {
      counted = false;
      continue;
    }
    sum += *bytes;
  }
  if (io.running && counted) io.bytes = sum;
  return io;
}

StallWatch::StallWatch(std::string folder, std::chrono::nanoseconds limit, Clock clock,
                       HelperLook helpers)
    : folder_(std::move(folder)),
      limit_(limit),
      clock_(std::move(clock)),
      helpers_(std::move(helpers)),
      lastMove_(clock_()) {}

void StallWatch::heldUp(std::chrono::nanoseconds time) {
  if (time > std::chrono::nanoseconds::zero()) lastMove_ = std::min(lastMove_ + time, clock_());
}

bool StallWatch::stalled(const StallFigures& figures) {
  const auto start = clock_();
  const bool figuresMoved = figures.downloadedBytes != figures_.downloadedBytes ||
                            figures.encodedMicros != figures_.encodedMicros;
  figures_ = figures;
  if (figuresMoved) {
    folderBytes_ = -1;
    helperBytes_.reset();
    lastMove_ = start;
    return false;
  }
  // The folder and ffmpeg only when the figures stand still: a download
  // that reports its bytes is never listed.
  const int64_t bytes = folderBytes();
  bool moved = folderBytes_ >= 0 && bytes != folderBytes_;
  folderBytes_ = bytes;
  bool uncounted = false;
  if (helpersMoved(start, &uncounted)) moved = true;
  const auto end = clock_();
  if (moved) {
    lastMove_ = end;
    return false;
  }
  // The look itself may have blocked (a folder macOS holds while it asks
  // the user): that wait is the worker's, not the site's.
  lastMove_ += end - start;
  if (uncounted && end - helpersSince_ < kPostProcessingBound) return false;
  return end - lastMove_ >= limit_;
}

// Whether ffmpeg's count went on since the last look. `uncounted`: one
// runs, but the system does not count its I/O.
bool StallWatch::helpersMoved(std::chrono::nanoseconds now, bool* uncounted) {
  if (!helpers_) return false;
  const HelperIo io = helpers_();
  if (!io.running) {
    helperBytes_.reset();
    helpersRunning_ = false;
    return false;
  }
  if (!helpersRunning_) helpersSince_ = now;
  helpersRunning_ = true;
  if (!io.bytes) {
    *uncounted = true;
    return false;
  }
  const bool moved = helperBytes_ && *io.bytes != *helperBytes_;
  helperBytes_ = io.bytes;
  return moved;
}

// The sizes of the regular files in the folder, together; the last figure
// when the folder cannot be read (that moves nothing).
int64_t StallWatch::folderBytes() const {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return folderBytes_;
  Cleanup closeDir([dir] { ::closedir(dir); });
  int64_t sum = 0;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      sum += static_cast<int64_t>(st.st_size);
    }
  }
  return sum;
}

}  // namespace vornelle
