// The worker's own ffmpeg run that makes a download play on a Mac
// (playable.h), watched beside the ticks as yt-dlp is: the figure goes from
// 80 towards 99 with its position, and a cancel, a signal, the time limit, a
// volume about to fill or a conversion that stalls end it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/subprocess.h"
#include "state/download_status.h"
#include "state/status_ticker.h"

namespace vornelle {

struct ConversionRun {
  bool started = false;      // false: ffmpeg could not be started (`ended` says why)
  Result<ExitStatus> ended;  // how ffmpeg ended, once reaped
  bool stalled = false;      // killed: nothing moved for stallLimit()
  bool lowSpace = false;     // killed: the volume was about to fill
};

// Runs ffmpeg with `args` in `folder`, in a process group of its own, until
// it has ended and been reaped (killed at `limit` of awake time, on a signal
// or when a tick says stop). Its position in `progressFile`, measured
// against `durationSeconds`, raises `running`'s figure at each tick.
ConversionRun runConversion(const std::string& ffmpeg, const std::vector<std::string>& args,
                            const std::string& folder, const std::string& progressFile,
                            double durationSeconds, std::chrono::nanoseconds limit,
                            StatusTicker* ticker, DownloadStatus* running);

}  // namespace vornelle
