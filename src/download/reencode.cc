#include "download/reencode.h"

namespace vornelle {

const char* reencodeArguments() {
#if defined(__APPLE__)
  // Without -b:v, h264_videotoolbox asks VideoToolbox for ffmpeg's generic
  // default average bit rate of 200 kb/s (ffmpeg 5.1: libavcodec/
  // options_table.h, AV_CODEC_DEFAULT_BITRATE; videotoolboxenc.c passes
  // avctx->bit_rate as kVTCompressionPropertyKey_AverageBitRate), which ruins
  // a 1080p video. Its constant-quality mode (-q:v) exists only in arm64
  // builds of ffmpeg (videotoolboxenc.c, vtenc_qscale_enabled), so an Intel
  // Mac, or an Intel ffmpeg under Rosetta, would fail the re-encode; 12 Mb/s
  // is a high-frame-rate 1080p H.264 rate and works on every Mac.
  return "VideoConvertor+ffmpeg_o:-c:v h264_videotoolbox -allow_sw 1 -b:v 12M -c:a aac";
#else
  return "VideoConvertor+ffmpeg_o:-c:v libx264 -c:a aac";
#endif
}

}  // namespace vornelle
