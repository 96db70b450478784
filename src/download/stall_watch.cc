#include "download/stall_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "base/files.h"

namespace vornelle {

StallWatch::StallWatch(std::string folder, std::chrono::nanoseconds limit,
                       std::chrono::nanoseconds now)
    : folder_(std::move(folder)), limit_(limit), lastMove_(now) {}

bool StallWatch::stalled(int64_t downloadedBytes, int64_t encodedMicros,
                         std::chrono::nanoseconds now) {
  if (downloadedBytes != downloaded_ || encodedMicros != encoded_) {
    downloaded_ = downloadedBytes;
    encoded_ = encodedMicros;
    folderBytes_ = -1;
    lastMove_ = now;
    return false;
  }
  // The folder only when the figures stand still: a download that reports
  // its bytes is never listed.
  const int64_t bytes = folderBytes();
  if (folderBytes_ >= 0 && bytes != folderBytes_) lastMove_ = now;
  folderBytes_ = bytes;
  return now - lastMove_ >= limit_;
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
