// What encoding a picture again asks of ffmpeg: on a Mac, VideoToolbox's
// encoders with their software fallback, at a bit rate that fits the
// picture's height; on Linux, where we test, libx264 and libx265.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornelle {

enum class PictureCodec { h264, hevc };

// The average bit rate (bits a second) the Mac's encoder is asked for: a
// rate that fits the height, HEVC needing about two thirds of H.264's.
int64_t pictureBitRate(PictureCodec codec, int height);

// ffmpeg's output options for the picture: the encoder, its rate or
// quality, 4:2:0 at 8 bits, or at 10 bits when `tenBit` (an HDR source, only
// as HEVC), and for HEVC the "hvc1" label without which QuickTime does not
// play it.
std::vector<std::string> pictureEncoderArguments(PictureCodec codec, int height, bool tenBit);

}  // namespace vornelle
