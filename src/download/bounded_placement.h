// Giving the finished video its name beside the status ticks, within a
// bound. Placement may copy or flush for a long time (a big video onto a
// slow stick), so it runs on a thread of its own while the ticks keep the
// record fresh and can stop it. A volume that stops answering (a share
// gone away, a disk in trouble) can hold that thread in one system call
// for ever: past placementLimit the worker leaves it behind and goes on to
// its final record. The abandoned thread owns everything it uses.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "download/placement_limit.h"
#include "state/download_status.h"
#include "state/status_ticker.h"

namespace vornelle {

inline constexpr char kPlacementTooSlow[] =
    "The disk did not finish storing the video in time; check the disk and try again.";

struct BoundedPlacement {
  Result<std::string> placed;
  // The limit passed: the placement may still be under way, and what it
  // works on (the worker's folder) must be left as it is.
  bool abandoned = false;
};

// saveVideo(source, target, size) as a move of our own file, ticking
// `running` meanwhile; a tick that says stop (a cancel) stops the placement
// before the video takes its name. Fails with kPlacementTooSlow at the limit.
BoundedPlacement placeWithinLimit(const std::string& source, const std::string& target,
                                  int64_t size, StatusTicker& ticker,
                                  const DownloadStatus& running);

}  // namespace vornelle
