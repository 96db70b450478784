/*
 * Compares the room left on a path's volume with a margin derived from that volume's size.
 */
#include "download/free_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

namespace vornelle {

int64_t freeSpaceMargin(int64_t volumeBytes) {
  // Dividing first keeps the product from overflowing. 10,000,000,000 bytes give 500,000,000; from
  // about 20 GiB up the floor is the smaller.
  return std::min(kFreeSpaceFloor, volumeBytes / 100 * kFreeSpacePercent);
}

bool belowFreeSpaceMargin(const std::string& path) {
  struct statvfs info;
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  const auto unit = static_cast<int64_t>(info.f_frsize);
  const int64_t volume = static_cast<int64_t>(info.f_blocks) * unit;
  // f_bavail leaves out the blocks reserved for root, which f_bfree would count.
  const int64_t available = static_cast<int64_t>(info.f_bavail) * unit;
  return available < freeSpaceMargin(volume);
}

}  // namespace vornelle
