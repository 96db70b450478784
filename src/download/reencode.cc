#include "download/reencode.h"

namespace vornelle {

int64_t pictureBitRate(PictureCodec codec, int height) {
  // H.264 rates for 30 frames a second at ordinary web quality; 4K and 1440p
  // only arrive here as HEVC.
  int64_t rate = height <= 480    ? 2'500'000
                 : height <= 720  ? 5'000'000
                 : height <= 1080 ? 8'000'000
                 : height <= 1440 ? 16'000'000
                                  : 30'000'000;
  if (codec == PictureCodec::hevc) rate = rate * 2 / 3;
  return rate;
}

std::vector<std::string> pictureEncoderArguments(PictureCodec codec, int height, bool tenBit) {
  const bool hevc = codec == PictureCodec::hevc;
  const bool deep = hevc && tenBit;
#if defined(__APPLE__)
  // Without -b:v, VideoToolbox gets ffmpeg's generic default of 200 kb/s,
  // which ruins the picture; its constant-quality mode exists only in arm64
  // builds of ffmpeg, so a rate is what works on every Mac. -allow_sw lets
  // a Mac without the hardware encoder (or a busy one) encode in software.
  std::vector<std::string> args = {"-c:v",      hevc ? "hevc_videotoolbox" : "h264_videotoolbox",
                                   "-allow_sw", "1",
                                   "-b:v",      std::to_string(pictureBitRate(codec, height))};
  if (deep) args.insert(args.end(), {"-profile:v", "main10", "-pix_fmt", "p010le"});
#else
  (void)height;  // a quality, not a rate, decides here: no hardware to feed
  std::vector<std::string> args = {"-c:v",    hevc ? "libx265" : "libx264",
                                   "-preset", hevc ? "fast" : "veryfast",
                                   "-crf",    hevc ? "24" : "21"};
  if (deep) args.insert(args.end(), {"-pix_fmt", "yuv420p10le"});
#endif
  if (!deep) args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  return args;
}

}  // namespace vornelle
