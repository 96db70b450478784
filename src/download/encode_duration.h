// The duration a re-encode is measured against when yt-dlp gave none (it
// gives none for a direct link to a media file): ffprobe's, of the file
// being re-encoded, asked once in the background while the worker's loop
// goes on, so that the figure moves during the re-encode as well.
#pragma once

#include <future>
#include <string>

#include "download/download_progress.h"
#include "download/media_probe.h"

namespace vornelle {

class DurationProbe {
 public:
  // `folder` is yt-dlp's working folder; ffprobe is found as the tools are.
  DurationProbe(std::string stateDir, std::string folder)
      : stateDir_(std::move(stateDir)), folder_(std::move(folder)) {}
  // Waits for a probe still running (bounded by its time limit).
  ~DurationProbe() = default;

  // At each tick: starts the probe once a re-encode without a duration
  // runs, and hands its duration over once it has one. Never waits.
  void serve(DownloadProgress* progress);

 private:
  std::string stateDir_;
  std::string folder_;
  bool started_ = false;
  std::future<MediaProbe> probe_;
};

// The file a re-encode reads in `folder`: the largest "video.<accepted
// extension>" that is not ffmpeg's output ("video.temp.<extension>"); ""
// when there is none.
std::string encodeSource(const std::string& folder);

}  // namespace vornelle
