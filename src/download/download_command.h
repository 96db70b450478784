// yt-dlp's command line for one download, and its start: the formats in
// the order a Mac plays them (or, with "quality best", the highest
// resolution first), progress records, and nothing converted by yt-dlp.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/subprocess.h"
#include "download/tools.h"
#include "protocol/message.h"
#include "state/user_settings.h"

namespace vornelle {

std::string formatOrder(PictureQuality quality);

// `ytdlpVersion` is the release bin/yt-dlp runs ("" when unknown): from
// the first that has it, yt-dlp reports progress at most four times a
// second instead of for every block it reads.
std::vector<std::string> downloadCommandLine(const CommonArguments& head,
                                             const std::string& ffmpegPath, const Message& request,
                                             PictureQuality quality,
                                             const std::string& ytdlpVersion);

// yt-dlp for the request, run in `folder` with the user's quality setting,
// both its outputs piped to us, in a process group of its own that a cancel
// or a signal kills whole.
Result<ChildProcess> startDownloader(const std::string& stateDir, const std::string& ytdlp,
                                     const std::string& ffmpeg, const CommonArguments& head,
                                     const Message& request, const std::string& folder);

}  // namespace vornelle
