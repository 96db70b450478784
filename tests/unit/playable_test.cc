// What a Mac plays as it is and the least conversion for the rest, from the
// streams ffprobe names; and ffmpeg's argument list for each kind of step.
#include "download/playable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vornelle {
namespace {

MediaStream picture(std::string codec, std::string tag = "", int height = 1080,
                    std::string pixelFormat = "yuv420p", std::string transfer = "bt709") {
  MediaStream s;
  s.type = "video";
  s.codec = std::move(codec);
  s.tag = std::move(tag);
  s.width = height * 16 / 9;
  s.height = height;
  s.pixelFormat = std::move(pixelFormat);
  s.colorTransfer = std::move(transfer);
  s.colorPrimaries = "bt2020";
  s.colorSpace = "bt2020nc";
  return s;
}

MediaStream sound(std::string codec) {
  MediaStream s;
  s.type = "audio";
  s.codec = std::move(codec);
  return s;
}

constexpr const char* kMp4 = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kWebm = "matroska,webm";

MediaProbe probeOf(const char* container, std::vector<MediaStream> streams) {
  MediaProbe p;
  p.verdict = MediaVerdict::media;
  p.container = container;
  p.streams = std::move(streams);
  return p;
}

TEST(Playable, TheLeastConversionThatMakesAMacPlayIt) {
  struct Case {
    const char* name;
    MediaProbe probe;
    const char* extension;
    PictureStep picture;
    SoundStep sound;
    bool repackage;
    PictureCodec codec;
    const char* sentence;
  } cases[] = {
      {"H.264 and AAC in MP4: placed as served",
       probeOf(kMp4, {picture("h264", "avc1"), sound("aac")}), ".mp4", PictureStep::copy,
       SoundStep::copy, false, PictureCodec::h264, ""},
      {"a picture alone ('video-only')", probeOf(kMp4, {picture("h264", "avc1")}), ".mp4",
       PictureStep::copy, SoundStep::none, false, PictureCodec::h264, ""},
      {"HEVC labelled hvc1 with E-AC-3 in MOV",
       probeOf(kMp4, {picture("hevc", "hvc1"), sound("eac3")}), ".MOV", PictureStep::copy,
       SoundStep::copy, false, PictureCodec::h264, ""},
      {"HEVC labelled hev1: relabelled, nothing encoded",
       probeOf(kMp4, {picture("hevc", "hev1"), sound("aac")}), ".mp4", PictureStep::relabel,
       SoundStep::copy, false, PictureCodec::h264,
       "The HEVC picture was labelled hvc1 so that QuickTime plays it."},
      {"H.264 with Opus: the sound alone converted",
       probeOf(kWebm, {picture("h264"), sound("opus")}), ".mkv", PictureStep::copy,
       SoundStep::encode, true, PictureCodec::h264,
       "The sound was converted to AAC so that QuickTime plays it."},
      {"H.264 and AAC in Matroska: repackaged", probeOf(kWebm, {picture("h264"), sound("aac")}),
       ".mkv", PictureStep::copy, SoundStep::copy, true, PictureCodec::h264,
       "The video was repackaged as MP4 so that QuickTime plays it."},
      {"a playable MP4 under another extension",
       probeOf(kMp4, {picture("h264", "avc1"), sound("aac")}), ".3gp", PictureStep::copy,
       SoundStep::copy, true, PictureCodec::h264,
       "The video was repackaged as MP4 so that QuickTime plays it."},
      {"AV1 with AAC in MP4 (yt-dlp's converter skips it): H.264",
       probeOf(kMp4, {picture("av1", "av01"), sound("aac")}), ".mp4", PictureStep::encode,
       SoundStep::copy, false, PictureCodec::h264,
       "The picture was converted to H.264 so that QuickTime plays it."},
      {"VP9 with Opus in WebM: both", probeOf(kWebm, {picture("vp9", "", 720), sound("opus")}),
       ".webm", PictureStep::encode, SoundStep::encode, true, PictureCodec::h264,
       "The picture was converted to H.264 and the sound to AAC so that QuickTime plays it."},
      {"4K VP9: HEVC above 1080p", probeOf(kWebm, {picture("vp9", "", 2160), sound("opus")}),
       ".webm", PictureStep::encode, SoundStep::encode, true, PictureCodec::hevc,
       "The picture was converted to HEVC and the sound to AAC so that QuickTime plays it."},
      {"HDR at 1080p: HEVC, which keeps it",
       probeOf(kWebm, {picture("vp9", "", 1080, "yuv420p10le", "smpte2084"), sound("opus")}),
       ".webm", PictureStep::encode, SoundStep::encode, true, PictureCodec::hevc,
       "The picture was converted to HEVC and the sound to AAC so that QuickTime plays it."},
      {"H.264 at 4:4:4 does not play", probeOf(kMp4, {picture("h264", "avc1", 720, "yuv444p")}),
       ".mp4", PictureStep::encode, SoundStep::none, false, PictureCodec::h264,
       "The picture was converted to H.264 so that QuickTime plays it."},
      {"H.264 at 10 bits does not play",
       probeOf(kMp4, {picture("h264", "avc1", 720, "yuv420p10le")}), ".mp4", PictureStep::encode,
       SoundStep::none, false, PictureCodec::h264,
       "The picture was converted to H.264 so that QuickTime plays it."},
      {"no streams known (no ffprobe): placed as it is", MediaProbe{}, ".webm", PictureStep::none,
       SoundStep::none, false, PictureCodec::h264, ""},
      {"sound alone: placed as it is", probeOf(kWebm, {sound("opus")}), ".webm", PictureStep::none,
       SoundStep::none, false, PictureCodec::h264, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversion plan = planConversion(c.probe, c.extension);
    EXPECT_EQ(static_cast<int>(plan.picture), static_cast<int>(c.picture));
    EXPECT_EQ(static_cast<int>(plan.sound), static_cast<int>(c.sound));
    EXPECT_EQ(plan.repackage, c.repackage);
    if (plan.picture == PictureStep::encode) {
      EXPECT_EQ(static_cast<int>(plan.codec), static_cast<int>(c.codec));
    }
    EXPECT_EQ(plan.needed(), std::string(c.sentence) != "");
    EXPECT_EQ(conversionSentence(plan), c.sentence);
  }
}

// The argument list holds what each step promises; an option's value follows it.
std::string valueAfter(const std::vector<std::string>& args, const std::string& option) {
  auto at = std::find(args.begin(), args.end(), option);
  return at == args.end() || at + 1 == args.end() ? "" : *(at + 1);
}

TEST(Playable, ArgumentsCopyWhatPlaysAndEncodeOnlyWhatDoesNot) {
  const auto opus = conversionArguments(
      planConversion(probeOf(kWebm, {picture("hevc", "hev1"), sound("opus")}), ".webm"),
      "/f/video.webm", "/f/playable.mp4", "/f/p");
  EXPECT_EQ(valueAfter(opus, "-c:v"), "copy");
  EXPECT_EQ(valueAfter(opus, "-tag:v"), "hvc1");
  EXPECT_EQ(valueAfter(opus, "-c:a"), "aac");
  EXPECT_EQ(valueAfter(opus, "-i"), "file:/f/video.webm");
  EXPECT_EQ(valueAfter(opus, "-progress"), "/f/p");
  EXPECT_EQ(valueAfter(opus, "-movflags"), "+faststart");
  EXPECT_EQ(valueAfter(opus, "-protocol_whitelist"), "file") << "the input guards";
  EXPECT_EQ(opus.back(), "file:/f/playable.mp4");

  const auto hdr = conversionArguments(
      planConversion(probeOf(kWebm, {picture("av1", "", 2160, "yuv420p10le", "smpte2084")}),
                     ".webm"),
      "/f/video.webm", "/f/playable.mp4", "/f/p");
  EXPECT_EQ(valueAfter(hdr, "-tag:v"), "hvc1");
  EXPECT_EQ(valueAfter(hdr, "-color_trc"), "smpte2084") << "HDR stays HDR";
  EXPECT_EQ(valueAfter(hdr, "-color_primaries"), "bt2020");
  EXPECT_NE(valueAfter(hdr, "-pix_fmt").find("10"), std::string::npos) << "at 10 bits";
  EXPECT_EQ(std::count(hdr.begin(), hdr.end(), "-map"), 1) << "no sound, none mapped";
}

TEST(Playable, TheMacsBitRateFitsTheHeight) {
  EXPECT_LT(pictureBitRate(PictureCodec::h264, 480), pictureBitRate(PictureCodec::h264, 1080));
  EXPECT_LT(pictureBitRate(PictureCodec::hevc, 1080), pictureBitRate(PictureCodec::h264, 1080));
  EXPECT_LT(pictureBitRate(PictureCodec::hevc, 1440), pictureBitRate(PictureCodec::hevc, 2160));
}

}  // namespace
}  // namespace vornelle
