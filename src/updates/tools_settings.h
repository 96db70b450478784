// What the build decides about keeping yt-dlp current. Each executable links
// exactly one definition of these, made by CMake from tools_settings.cc.in:
// the release build's, or a test build's with its own key and address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornelle::toolsSettings {

// The ASCII-armoured public key whose signature SHA2-256SUMS must carry.
std::string_view signingKey();
// The release address; the file names are appended to it (it ends in "/").
std::string releaseUrl();
// False when the build leaves yt-dlp to whoever distributes it.
bool autoUpdate();
// The largest release file accepted, in bytes.
size_t assetLimit();
// The most bytes a release archive may unpack to.
uint64_t unpackedLimit();
// How long a new yt-dlp may take to answer --version.
std::chrono::seconds versionLimit();

}  // namespace vornelle::toolsSettings
