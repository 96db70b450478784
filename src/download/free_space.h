// How much room a download must leave on the volume it writes to. A site can
// send a "video" without end; on a Mac the save folder usually lies on the
// system volume, and a full system volume breaks other programs.
#pragma once

#include <cstdint>
#include <string>

namespace vornelle {

// The margin: 1 GiB, or 5% of the volume where that is less. The fixed floor
// keeps a large system volume working (the doctor also warns below 1 GiB); on
// a small volume (a stick, a small partition) the share takes over, so that
// most of it stays usable for videos.
inline constexpr int64_t kFreeSpaceFloor = int64_t{1} << 30;
inline constexpr int kFreeSpacePercent = 5;
int64_t freeSpaceMargin(int64_t volumeBytes);

// True when the volume holding `path` has less room left for the user than
// the margin. A volume that cannot be asked is not taken for full.
bool belowFreeSpaceMargin(const std::string& path);

inline constexpr char kLowSpaceMessage[] =
    "The download was stopped: the disk of the save folder is almost full.";

}  // namespace vornelle
