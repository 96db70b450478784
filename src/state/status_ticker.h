// A live download's heartbeat. Every kStatusTick the worker looks for the
// cancel marker and for a request to end (a signal), and rewrites its
// "running" record either way, so that the record never goes stale however
// long the download waits, runs or is being placed. Ticks missed while the
// worker was busy are dropped, not made up in a burst.
#pragma once

#include <chrono>
#include <string>

#include "state/download_status.h"

namespace vornelle {

class StatusTicker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick is due one kStatusTick from now.
  StatusTicker(std::string statusFile, std::string cancelFile);

  Clock::time_point next() const { return next_; }
  bool due(Clock::time_point now) const { return now >= next_; }

  // One tick: rewrites `running` and says whether the work must stop (the
  // cancel marker is there, or the process was asked to end). The next tick
  // is then due one kStatusTick after the last one that has passed.
  bool tick(const DownloadStatus& running);

  // Whether a tick saw the cancel marker.
  bool tickSawCancel() const { return tickSawCancel_; }
  // Whether a cancel was asked for: a tick saw the marker, or it is
  // there now (a cancel made since the last tick counts too).
  bool cancelAsked() const;

 private:
  std::string statusFile_;
  std::string cancelFile_;
  Clock::time_point next_;
  bool tickSawCancel_ = false;
};

}  // namespace vornelle
