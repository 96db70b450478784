// The browser's cookies for a video, as a Netscape cookie file for yt-dlp.
// Accepted whole or refused whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "message.h"
#include "result.h"

namespace vornelle {

// The file's content, or "The browser cookies do not match this video source.".
Result<std::string> cookieFileText(const std::string& host, const std::vector<siteCookie>& cookies);

// Writes the file as a new "cookies-*" file (0600) in `folder` and returns its
// path; an empty list gives "" and no file. The caller removes the file.
Result<std::string> cookieFile(const std::string& folder, const std::string& host,
                               const std::optional<std::vector<siteCookie>>& cookies);

}  // namespace vornelle
