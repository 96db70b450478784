// One download's status record: its fields, the records a download moves
// through, and its JSON form as stored in <id>.status and reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vornelle {

// The status of one download, as stored in <id>.status and reported.
struct DownloadStatus {
  std::string State;
  std::string Message;
  std::vector<std::string> Files;
  bool FilesExist = false;
  int64_t TotalBytes = 0;
  int64_t DownloadedBytes = 0;
  double Progress = 0;
  bool CanCancel = false;
  bool Cancelling = false;
  std::string Directory;  // never in JSON; read from <id>.directory
};

DownloadStatus runningStatus();  // "running", nothing else
// How often a running worker rewrites its "running" record: far inside the
// 600 seconds after which it counts as stopped.
inline constexpr auto kStatusTick = std::chrono::milliseconds(500);
// The same for a download waiting its turn: it has nothing new to say but
// that it lives, and every wake-up costs the downloads that run; still well
// inside the 600 seconds.
inline constexpr auto kWaitingStatusTick = std::chrono::seconds(30);
DownloadStatus failedStatus();     // "error", "Download failed."
DownloadStatus cancelledStatus();  // "cancelled", "Download canceled."
// What readStatus makes of a missing or undecodable status file, and of a
// "running" one not rewritten for more than 600 seconds.
DownloadStatus notFoundStatus();  // "error", "Download task was not found."
DownloadStatus staleStatus();     // "error", "The download worker stopped responding."
// "done" with the one saved file, its size and 100 %.
DownloadStatus doneStatus(const std::string& file, int64_t size);

JsonValue statusJson(const DownloadStatus& status);
Status decodeStatus(std::string_view text, DownloadStatus* out);

}  // namespace vornelle
