// Deno, the JavaScript runtime yt-dlp needs for YouTube (it runs a site's
// player code). The package carries it beside yt-dlp, the installer puts it
// in <stateDir>/bin, and yt-dlp finds it there on its PATH (ytdlpEnvironment).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle {

inline constexpr const char* kDenoName = "deno";
// The oldest Deno yt-dlp uses.
inline constexpr std::string_view kDenoMinimumVersion = "2.0.0";
// The first yt-dlp release that needs a JavaScript runtime for YouTube.
inline constexpr std::string_view kYtdlpNeedsRuntimeSince = "2025.11.12";

// What the installer says when the package it installs has no Deno (and none
// is installed): YouTube needs it.
inline constexpr const char* kNoDenoNotice =
    "This package has no Deno, which yt-dlp needs for YouTube; install a complete Vornelle "
    "package to save YouTube videos.";

// The version `deno --version` names on its first line ("deno 2.9.6 (stable,
// …)" gives "2.9.6"). Fails with the reason: a time-out (the program is
// killed), an exit status, a signal, no version.
Result<std::string> denoVersion(const std::string& program, std::chrono::seconds limit);

}  // namespace vornelle
