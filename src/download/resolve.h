// "resolve": one directly playable media URL for a page, from yt-dlp.
#pragma once

#include <string>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

// Replies "url" and "silent"; yt-dlp is killed after 25 seconds.
Result<Response> resolveVideo(const std::string& stateDir, Message request);

}  // namespace vornelle
