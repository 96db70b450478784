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

// Where a download stands. Spelled "running", "done", "error" and
// "cancelled" only in its JSON (stateName, decodeStatus).
enum class DownloadState { running, done, error, cancelled };
std::string_view stateName(DownloadState state);

// One download's record as stored in <id>.status: what its worker or save
// knew when it wrote it. What only the file system knows when the record is
// read (the video still there, a cancel asked for, a worker gone quiet) is
// the reader's (status_reader.h) and never stored.
struct DownloadStatus {
  DownloadState State = DownloadState::running;
  std::string Message;
  std::vector<std::string> Files;
  int64_t TotalBytes = 0;
  int64_t DownloadedBytes = 0;
  double Progress = 0;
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

// The record's stored JSON: "state", then "message", "files", "totalBytes",
// "downloadedBytes" and "progress" where they are not empty or zero.
JsonValue statusJson(const DownloadStatus& status);
// Reads a stored record with the general JSON reader, from any text (the
// readers use decodeStatus, status_flat_reader.h, which takes the host's own
// shape faster and reads alike). The keys earlier hosts also stored,
// "filesExist", "canCancel" and "cancelling", are still accepted (and must
// have their types) but carry nothing: they are worked out again on every read.
Status decodeStatusJson(std::string_view text, DownloadStatus* out);

}  // namespace vornelle
