#include "download/playable.h"

#include <algorithm>

#include "base/text.h"
#include "download/tools.h"

namespace vornelle {
namespace {

template <typename List>
bool among(const List& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

constexpr std::string_view kPlayedExtensions[] = {".mp4", ".mov", ".m4v"};
constexpr std::string_view kPlayedSounds[] = {"aac", "alac", "mp3", "ac3", "eac3"};
// An empty pixel format is one ffprobe did not name: taken as it plays.
constexpr std::string_view kEightBit420[] = {"", "yuv420p", "yuvj420p", "nv12"};
constexpr std::string_view kHevc420[] = {"",     "yuv420p",     "yuvj420p",
                                         "nv12", "yuv420p10le", "p010le"};
constexpr std::string_view kHdrTransfers[] = {"smpte2084", "arib-std-b67"};

// ffprobe's name for MP4, MOV and M4V alike ("mov,mp4,m4a,3gp,3g2,mj2").
bool isMp4Family(std::string_view container) {
  return container.find("mp4") != std::string_view::npos &&
         container.find("mov") != std::string_view::npos;
}

PictureStep pictureStep(const MediaStream& v) {
  if (v.codec == "h264") {
    return among(kEightBit420, v.pixelFormat) ? PictureStep::copy : PictureStep::encode;
  }
  if (v.codec == "hevc" && among(kHevc420, v.pixelFormat)) {
    return v.tag == "hvc1" ? PictureStep::copy : PictureStep::relabel;
  }
  return PictureStep::encode;
}

}  // namespace

bool Conversion::needed() const {
  return picture == PictureStep::relabel || picture == PictureStep::encode ||
         sound == SoundStep::encode || repackage;
}

Conversion planConversion(const MediaProbe& probe, std::string_view extension) {
  Conversion plan;
  const MediaStream* picture = probe.first("video");
  if (picture == nullptr) return plan;
  plan.picture = pictureStep(*picture);
  if (const MediaStream* sound = probe.first("audio")) {
    plan.sound = among(kPlayedSounds, sound->codec) ? SoundStep::copy : SoundStep::encode;
  }
  plan.repackage =
      !isMp4Family(probe.container) || !among(kPlayedExtensions, lowerASCII(extension));
  plan.height = picture->height;
  plan.hdr = among(kHdrTransfers, picture->colorTransfer);
  if (plan.picture == PictureStep::encode) {
    plan.codec = plan.hdr || plan.height > 1080 ? PictureCodec::hevc : PictureCodec::h264;
    if (plan.hdr) {
      plan.colorPrimaries = picture->colorPrimaries;
      plan.colorTransfer = picture->colorTransfer;
      plan.colorSpace = picture->colorSpace;
    }
  }
  return plan;
}

std::vector<std::string> conversionArguments(const Conversion& plan, const std::string& input,
                                             const std::string& output,
                                             const std::string& progressFile) {
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-y"};
  const auto guards = mediaInputOptions();
  args.insert(args.end(), guards.begin(), guards.end());
  args.insert(args.end(), {"-i", "file:" + input, "-map", "0:v:0"});
  if (plan.sound != SoundStep::none) args.insert(args.end(), {"-map", "0:a:0"});
  switch (plan.picture) {
    case PictureStep::encode: {
      const auto encoder = pictureEncoderArguments(plan.codec, plan.height, plan.hdr);
      args.insert(args.end(), encoder.begin(), encoder.end());
      // The source's colour tags, so that an HDR picture is shown as HDR.
      for (const auto& [option, value] : {std::pair{"-color_primaries", &plan.colorPrimaries},
                                          std::pair{"-color_trc", &plan.colorTransfer},
                                          std::pair{"-colorspace", &plan.colorSpace}}) {
        if (!value->empty()) args.insert(args.end(), {option, *value});
      }
      break;
    }
    case PictureStep::relabel:
      args.insert(args.end(), {"-c:v", "copy", "-tag:v", "hvc1"});
      break;
    case PictureStep::copy:
    case PictureStep::none:
      args.insert(args.end(), {"-c:v", "copy"});
      break;
  }
  if (plan.sound == SoundStep::encode) args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  if (plan.sound == SoundStep::copy) args.insert(args.end(), {"-c:a", "copy"});
  args.insert(args.end(), {"-movflags", "+faststart", "-progress", progressFile, "-f", "mp4",
                           "file:" + output});
  return args;
}

std::string conversionSentence(const Conversion& plan) {
  const char* codec = plan.codec == PictureCodec::hevc ? "HEVC" : "H.264";
  const bool picture = plan.picture == PictureStep::encode;
  const bool sound = plan.sound == SoundStep::encode;
  if (picture && sound) {
    return std::string("The picture was converted to ") + codec +
           " and the sound to AAC so that QuickTime plays it.";
  }
  if (picture)
    return std::string("The picture was converted to ") + codec + " so that QuickTime plays it.";
  if (sound) return "The sound was converted to AAC so that QuickTime plays it.";
  if (plan.picture == PictureStep::relabel) {
    return "The HEVC picture was labelled hvc1 so that QuickTime plays it.";
  }
  if (plan.repackage) return "The video was repackaged as MP4 so that QuickTime plays it.";
  return "";
}

}  // namespace vornelle
