// A running download that no longer moves gives its slot back. yt-dlp waits
// for a site within its 20-second socket time-out, so a site that trickles a
// byte now and then (yt-dlp reports nothing until a whole block came), or
// stops sending without closing, would keep it and its slot for the whole
// 6-hour limit while other downloads wait. Moving is any of: more bytes
// reported, the re-encode's position going on, the files in the download's
// folder changing size (a merge reports nothing else). Time is awake time,
// as for the 6-hour limit: a Mac asleep stalls nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vornelle {

inline constexpr const char* kStalledMessage = "The site stopped sending the video.";

// How long a running download may go without moving: 10 minutes. Each
// executable links one definition, the shipped one (stall_limit.cc) or a
// test build's own.
std::chrono::seconds stallLimit();

class StallWatch {
 public:
  // Watches the download whose yt-dlp works in `folder`, from `now`.
  StallWatch(std::string folder, std::chrono::nanoseconds limit, std::chrono::nanoseconds now);
  // One look at `now` with the figures of DownloadProgress: true once
  // nothing has moved for the limit.
  bool stalled(int64_t downloadedBytes, int64_t encodedMicros, std::chrono::nanoseconds now);

 private:
  int64_t folderBytes() const;

  std::string folder_;
  std::chrono::nanoseconds limit_;
  std::chrono::nanoseconds lastMove_;
  int64_t downloaded_ = 0;
  int64_t encoded_ = -1;      // as DownloadProgress has it before the re-encode
  int64_t folderBytes_ = -1;  // -1: not looked at since the figures last moved
};

}  // namespace vornelle
