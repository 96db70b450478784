// One figure for a whole download, made from yt-dlp's progress output and
// the re-encode's position: it never goes back while the download runs,
// covers the streams yt-dlp fetches one after another, and stays below 100
// until the video is placed ("done" alone shows 100).
//
// yt-dlp prints, through progressArguments(), records that start with
// kProgressMarker (2023.03.04 glues its post-processing records into one
// line, so a line may hold several):
//   formats <format id>[+<format id>…] <the formats' bit rates, as a list>
//   dl <downloaded> <total> <estimate> <duration in seconds> <format id>
//   post <started|finished> <post-processor> .
// Numbers are read by progressNumber; "NA" is unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/download_status.h"

namespace vornelle {

inline constexpr std::string_view kProgressMarker = "VN_PROGRESS ";
// Where the conversion's ffmpeg writes its position, in the worker's folder.
inline constexpr const char* kEncodeProgressFile = "vornelle-encode.progress";
// The share of the bar the download has; the post-processing has the rest
// up to kRunningCeiling.
inline constexpr double kDownloadShare = 80;
inline constexpr double kRunningCeiling = 99;

// yt-dlp's options that print the records above.
std::vector<std::string> progressArguments();

// A progress line starts with kProgressMarker.
bool isProgressLine(std::string_view line);

// A number as yt-dlp prints it: an optionally signed decimal integer, or one
// with a fraction, which counts with its integer part. Anything else ("NA",
// empty, garbage) is 0; values beyond the 64-bit range stick to the limit.
int64_t progressNumber(std::string_view text);

class DownloadProgress {
 public:
  // Applies every record of one progress line; other text changes nothing.
  void apply(std::string_view line);
  // Reads the re-encode's latest position from ffmpeg's progress file; a
  // missing file changes nothing. Its presence means the re-encode runs.
  void readEncodeFile(const std::string& path);
  // ffmpeg's position in the output, in microseconds.
  void encodedUntil(int64_t microseconds);
  // The duration the re-encode's position is measured against, where yt-dlp
  // gave none (it gives none for a direct link to a media file): ffprobe's.
  void setDuration(double seconds);

  // The whole download where known: the streams together, finished or
  // begun (a stream not yet begun has no known size).
  int64_t downloadedBytes() const;
  int64_t totalBytes() const;
  // Never decreases; at most kRunningCeiling.
  double progress() const { return shown_; }
  // The re-encode's latest position in microseconds, -1 before it has one.
  int64_t encodedMicros() const { return encodedMicros_; }
  // The three figures into the running record.
  void fill(DownloadStatus* running) const;

 private:
  struct Stream {
    std::string id;
    double weight = 0;  // a bit rate from the formats record, 0 when unknown
    int64_t downloaded = 0;
    int64_t size = 0;  // the total, else the estimate; 0 when unknown
    bool begun = false;
    bool finished = false;
  };

  void applyRecord(const std::vector<std::string_view>& fields, std::string_view rest);
  void applyFormats(std::string_view ids, std::string_view rates);
  void applyDownload(const std::vector<std::string_view>& fields);
  void startPostProcessing();
  double downloadFraction() const;
  void update();

  std::vector<Stream> streams_;  // in the order yt-dlp fetches them
  bool postProcessing_ = false;
  int64_t durationMicros_ = 0;
  int64_t encodedMicros_ = -1;
  double shown_ = 0;
};

}  // namespace vornelle
