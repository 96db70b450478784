// A running download that no longer moves gives its slot back. yt-dlp waits
// for a site within its 20-second socket time-out, so a site that trickles a
// byte now and then (yt-dlp reports nothing until a whole block came), or
// stops sending without closing, would keep it and its slot for the whole
// 6-hour limit while other downloads wait. Moving is any of: more bytes
// reported, the re-encode's position going on, the files in the download's
// folder changing size (a merge reports nothing else), and an ffmpeg of the
// download reading or writing: its last pass over an MP4 (faststart)
// rewrites the whole file in place and reports nothing at all. Where the
// system does not count a process's I/O, the time ffmpeg runs has a bound of
// its own instead (kPostProcessingBound). Time is awake time, as for the 6-hour limit: a Mac asleep
// stalls nothing; and time the worker spends blocked in its own calls (a
// folder that takes minutes to list while macOS asks the user about it) is
// not the site's silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vornelle {

inline constexpr const char* kStalledMessage = "The site stopped sending the video.";

// How long a running download may go without moving: 10 minutes. Each
// executable links one definition, the shipped one (stall_limit.cc) or a
// test build's own.
std::chrono::seconds stallLimit();

// How long ffmpeg may run without other news where its I/O cannot be
// counted.
inline constexpr auto kPostProcessingBound = std::chrono::hours(2);

// The figures of DownloadProgress at one look.
struct StallFigures {
  int64_t downloadedBytes = 0;
  int64_t encodedMicros = -1;  // as DownloadProgress has it before the re-encode
};

// What the helper processes (ffmpeg) do: whether one runs, and the bytes
// they have read and written together, where the system tells.
struct HelperIo {
  bool running = false;
  std::optional<uint64_t> bytes;
};

// The ffmpeg and ffprobe that yt-dlp runs in its group `group` (yt-dlp's own
// socket reads are the site's business, never movement), or with
// `wholeGroup` every process of the group (the worker's own ffmpeg leads
// it). yt-dlp starts ffmpeg for its post-processors (the merge, the
// fix-ups): that its records of them reach only its standard error, glued
// together, is why the process is looked at and not the records.
HelperIo groupHelperIo(int group, bool wholeGroup);

class StallWatch {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;
  using HelperLook = std::function<HelperIo()>;

  // Watches the download whose yt-dlp works in `folder`, from now on the
  // `clock` (awake time); `helpers` looks at ffmpeg.
  StallWatch(std::string folder, std::chrono::nanoseconds limit, Clock clock,
             HelperLook helpers = {});
  // One look: true once nothing has moved for the limit.
  bool stalled(const StallFigures& figures);
  // The worker was busy with its own calls for `time` (a free-space check,
  // a status write): not counted as silence.
  void heldUp(std::chrono::nanoseconds time);

 private:
  int64_t folderBytes() const;
  bool helpersMoved(std::chrono::nanoseconds now, bool* uncounted);

  std::string folder_;
  std::chrono::nanoseconds limit_;
  Clock clock_;
  HelperLook helpers_;
  std::chrono::nanoseconds lastMove_;
  std::chrono::nanoseconds helpersSince_{};  // when an ffmpeg was first seen running
  StallFigures figures_;
  int64_t folderBytes_ = -1;  // -1: not looked at since the figures last moved
  std::optional<uint64_t> helperBytes_;
  bool helpersRunning_ = false;
};

}  // namespace vornelle
