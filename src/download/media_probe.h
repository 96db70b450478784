// What ffprobe makes of a downloaded file: whether it holds a video or audio
// stream, how long it lasts, its container and its streams' codecs (which
// decide whether a Mac plays it, playable.h). A site may send anything under a video's
// name (an error page, random bytes after a valid header); the worker asks
// before it places the file, once, within a time limit. Only ffprobe's own
// verdict that the bytes are no media refuses a file: a probe that cannot
// run, times out or fails for another reason never does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/subprocess.h"

namespace vornelle {

enum class MediaVerdict {
  media,     // a video or an audio stream
  notMedia,  // ffprobe read it and found none, or could not read it as media
  unknown,   // no verdict: the file is taken as it is
};

// One stream as ffprobe names it; a field it did not give is empty or 0.
struct MediaStream {
  std::string type;   // "video", "audio", "subtitle"…
  std::string codec;  // "h264", "hevc", "vp9", "av1", "aac", "opus"…
  std::string tag;    // the container's label: "avc1", "hvc1", "hev1", "mp4a"…
  int width = 0;
  int height = 0;
  std::string pixelFormat;    // "yuv420p", "yuv420p10le"…
  std::string colorTransfer;  // "bt709", "smpte2084" (HDR10), "arib-std-b67" (HLG)…
  std::string colorPrimaries;
  std::string colorSpace;
};

struct MediaProbe {
  MediaVerdict verdict = MediaVerdict::unknown;
  double durationSeconds = 0;  // 0 when not known
  std::string container;       // "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm"…
  std::vector<MediaStream> streams;

  // The first stream of `type`, or nothing.
  const MediaStream* first(std::string_view type) const;
};

inline constexpr auto kProbeLimit = std::chrono::seconds(30);

// ffprobe's arguments for `file`: only the plain file protocol and the media
// containers the downloader's ffmpeg may read (mediaInputOptions), so that
// a playlist under a video's name opens nothing else.
std::vector<std::string> probeArguments(const std::string& file);

// Runs `ffprobe` on `file` in a process group of its own, killed at `limit`.
MediaProbe probeMedia(const std::string& ffprobe, const std::string& file,
                      std::chrono::milliseconds limit = kProbeLimit);

// The verdict on one finished run of probeArguments.
MediaProbe judgeProbe(const ExitStatus& status, bool timedOut, std::string_view out,
                      std::string_view err);

}  // namespace vornelle
