// What the MP4 re-encode asks of ffmpeg: the download's choice of encoder,
// which differs between the Mac (the product) and Linux (where we test).
#pragma once

namespace vornelle {

// The ffmpeg output arguments of yt-dlp's video converter for the MP4
// re-encode: the hardware encoder on macOS, its software equivalent elsewhere.
const char* reencodeArguments();

}  // namespace vornelle
