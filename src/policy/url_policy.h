// Which page and media URLs the host accepts: absolute http(s) addresses
// with a host, no user information, nothing of YouTube, and no Telegram web
// stream (those go through the extension's own Telegram save).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle {

inline constexpr std::array<std::string_view, 4> kBlockedDomains = {
    "youtube.com", "youtu.be", "youtube-nocookie.com", "googlevideo.com"};
inline constexpr std::string_view kTelegramWebHost = "web.telegram.org";
inline constexpr std::string_view kDouyinHost = "www.douyin.com";
inline constexpr std::string_view kXDomain = "x.com";
inline constexpr std::string_view kXFormerDomain = "twitter.com";

// An accepted URL's parts.
struct ParsedURL {
  std::string scheme;  // as written
  std::string host;    // as written, without port and IPv6 brackets
  std::string port;    // empty when absent
  std::string path;    // percent-decoded
};

// Accepts or refuses with "Only HTTP and HTTPS video URLs are supported.",
// "YouTube downloads are unavailable." or "Use the Telegram download button
// for this video.".
Result<ParsedURL> videoURL(std::string_view text);

}  // namespace vornelle
