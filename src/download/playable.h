// Whether a Mac plays a downloaded video as it is (QuickTime, Finder's
// preview, Photos, iMovie), and the least conversion that makes it play. A
// Mac plays MP4, MOV or M4V holding H.264 (4:2:0, 8 bits) or HEVC labelled
// "hvc1", with AAC, ALAC, MP3, AC-3 or E-AC-3 sound. What plays is copied
// packet for packet; only what does not is encoded again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "download/media_probe.h"
#include "download/reencode.h"

namespace vornelle {

enum class PictureStep {
  none,     // no picture
  copy,     // plays as it is
  relabel,  // HEVC labelled "hev1" (or unlabelled): copied and labelled "hvc1"
  encode,   // VP9, AV1, H.264 at 10 bits or 4:4:4…: encoded again
};
enum class SoundStep { none, copy, encode };  // encode: into AAC

struct Conversion {
  PictureStep picture = PictureStep::none;
  SoundStep sound = SoundStep::none;
  bool repackage = false;  // the container, or the file's extension, is not MP4/MOV/M4V
  // For an encoded picture: HEVC above 1080p and for HDR, which keeps its
  // 10 bits and colour tags (H.264 at 8 bits would wash it out); else H.264.
  PictureCodec codec = PictureCodec::h264;
  int height = 0;
  bool hdr = false;
  std::string colorPrimaries, colorTransfer, colorSpace;  // an HDR picture's, kept

  bool needed() const;
};

// What the file needs. A probe without streams (ffprobe missing, or out of
// time) and a file without a picture need nothing: the file is placed as it
// is, as it was before there was a check.
// `extension` is the file's, with its dot (".mp4").
Conversion planConversion(const MediaProbe& probe, std::string_view extension);

// The converted file's name in the worker's folder, and where its ffmpeg
// writes its position (read as the re-encode's was, download_progress.h).
inline constexpr const char* kConvertedName = "playable.mp4";
inline constexpr const char* kConversionFailed =
    "The video could not be converted to a format QuickTime plays.";

// ffmpeg's whole argument list: the input guards of every ffmpeg we run on a
// site's bytes (tools.h), the first picture and the first sound, each copied
// or encoded as planned, an MP4 whose index comes first, and the position
// written to `progressFile`.
std::vector<std::string> conversionArguments(const Conversion& plan, const std::string& input,
                                             const std::string& output,
                                             const std::string& progressFile);

// One sentence for the final record about what was converted; "" when
// nothing was.
std::string conversionSentence(const Conversion& plan);

}  // namespace vornelle
